/*
 * Decides whether an update package may be applied, checking space, version and model in a fixed
 * order. CheckPackageSize reads the patch record and then measures the system partition. With RAID
 * that size is the md device's byte size; otherwise it is partition 1 of /dev/sda read through
 * blkid, or a fixed capacity for the resizeable layouts. It then runs the version gate and the
 * model rule against the running system and, for old builds, the data-volume rule. On a network
 * install it also mounts the disk's root partition and gates the patch against the system found
 * there, and its RootUnmountAtExit guard unmounts /tmpRoot on every return.
 */
#include "updater/checks/space_check.h"

#include <blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "disk/disk.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/system/system.h"
#include "updater/checks/space_rules.h"
#include "updater/runtime/report.h"
#include "updater/runtime/settings.h"
#include "updater/checks/version_gate.h"
#include "updater/runtime/shell.h"
#include "updater/runtime/root_mount.h"

KEST_LOG_TAG("updater");

namespace {

constexpr unsigned long long kEnlargeThresholdSector = 1333331;
constexpr long long kSmallPartitionSectors[] = {530082, 273042};
constexpr uint64_t kEnlargeableCapacityKiB = 361431;
constexpr int kVolumeCheckLastBuild = 7277;
constexpr const char* kRaidDevice = "/dev/md0";

struct BlkidProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using BlkidProbePtr = std::unique_ptr<blkid_struct_probe, BlkidProbeDeleter>;

void WriteUserMessage(const char* text) {
    if (UPDTMessageWrite("extramsg", text) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
}

// Capacity of the system partition in KiB, or false when it cannot be read.
bool SystemPartitionCapacity(uint64_t* capacity) {
    // With RAID the whole md array's byte size is read and divided by 1024, so 2147483648 bytes
    // give 2097152 KiB.
    if (VLIBCConfSupportRaid()) {
        UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            KLOG(LOG_ERR, "%s:%d Failed to open [%s]", kRaidDevice);
            return false;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            KLOG(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        *capacity = bytes / 1024;
        return true;
    }
    unsigned long long start = 0;
    unsigned type = 0;
    // Sizes come in 512-byte sectors, so half the count is KiB: 4194304 sectors give 2097152 KiB.
    // A resizeable layout reports the fixed kEnlargeableCapacityKiB instead of its current size.
    const long long sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
    if (sectors == -1) {
        KLOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *capacity = IsSystemPartitionResizeable(sectors) == 1 ? kEnlargeableCapacityKiB
                                                          : static_cast<uint64_t>(sectors / 2);
    return true;
}

// The gate against the system on the disk: a disk without a readable system is not judged.
int CheckSystemOnDisk(int networkInstall, const PatchVersionInfo* patch) {
    char device[32];
    DiskSysDevicePathGet(device, sizeof device);
    // The mount is left in place on return; the unmount guard of CheckPackageSize, live on a
    // network install, takes it down.
    if (MountRootPartition(device) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to mount root partition at %s", kRootMountPoint);
        return 5;
    }
    SysVersionInfo onDisk{};
    int code = 0;
    // A failed read returns 0, so a disk with no readable system lets the update go on.
    if (GetSysVersionInfo(kRootMountPoint, &onDisk, &code) != 0) return 0;
    code = 0;
    // allowEqual is 1, so the same build as on disk passes. code is reset first so that only the
    // gate's own code can come back.
    if (CheckUpgradeVersion(&onDisk, patch, networkInstall, 1, &code) != 0) return code;
    return 0;
}

}  // namespace

long long RCPartitionConfigs(int partNo, const char* disk, unsigned long long* start, unsigned* type) {
    if (partNo < 1 || disk == nullptr || start == nullptr || type == nullptr) return -1;
    // Strips a leading "/dev/", so "sda" and "/dev/sda" both probe "/dev/sda".
    if (strncmp(disk, "/dev/", 5) == 0) disk += 5;
    char device[64];
    snprintf(device, sizeof device, "/dev/%s", disk);

    // The deleter frees the probe on every return below.
    BlkidProbePtr probe(blkid_new_probe_from_filename(device));
    if (!probe) return -1;
    if (blkid_probe_enable_partitions(probe.get(), 1) != 0) return -1;
    blkid_partlist partitions = blkid_probe_get_partitions(probe.get());
    if (partitions == nullptr) return -1;
    blkid_partition partition = blkid_partlist_get_partition_by_partno(partitions, partNo);
    if (partition == nullptr) return -1;
    const blkid_loff_t first = blkid_partition_get_start(partition);
    const blkid_loff_t size = blkid_partition_get_size(partition);
    // Negative values are refused so that -1 stays the single failure result.
    if (first < 0 || size < 0) return -1;
    *start = static_cast<unsigned long long>(first);
    *type = static_cast<unsigned>(blkid_partition_get_type(partition));
    return size;
}

int IsSystemPartitionResizeable(long long sectors) {
    unsigned long long start = 0;
    unsigned type = 0;
    // The start sector of partition 3 decides the layout; a failed read counts as not resizeable.
    if (RCPartitionConfigs(3, "/dev/sda", &start, &type) == -1) {
        KLOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kEnlargeThresholdSector) {
        KLOG(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", start);
        return 0;
    }
    // Only exact sizes qualify: 530082 sectors give 1, 530083 give 0.
    for (long long small : kSmallPartitionSectors) {
        if (sectors == small) return 1;
    }
    return 0;
}

int CheckSystemPartitionSize(int64_t extractKiB) {
    int64_t need = 0;
    // The need is the extract size plus the 10240 KiB margin. An extract of 500000 KiB needs
    // 510240 and passes on a 1048576 KiB partition; negative or overflowing input fails.
    if (extractKiB < 0 || __builtin_add_overflow(extractKiB, kSystemPartitionMarginKiB, &need)) {
        KLOG(LOG_ERR, "%s:%d Bad parameters %lld", static_cast<long long>(extractKiB));
        return 0;
    }
    uint64_t capacity = 0;
    if (!SystemPartitionCapacity(&capacity)) return 0;
    if (capacity < static_cast<uint64_t>(need)) {
        KLOG(LOG_ERR, "%s:%d System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
             static_cast<long long>(need));
        return 0;
    }
    return 1;
}

int CheckPackageSize(const RunSettings& settings, PatchVersionInfo* patch) {
    // A null record is reported as 16, the same code as lacking space.
    if (patch == nullptr) return 16;
    // On a network install /tmpRoot is unmounted on every way out of the check,
    // whether or not this check mounted it.
    RootUnmountAtExit unmountRoot(settings.networkInstall);
    *patch = PatchVersionInfo{};
    // An empty patch directory means the working directory.
    const char* patchDir = settings.patchDir.empty() ? "." : settings.patchDir.c_str();

    int code = 0;
    if (GetPatchVersionInfo(patchDir, patch, &code) != 0) return code;
    // This runs before the version gate, so a package too large for the partition is refused with
    // 16 whatever its version.
    if (CheckSystemPartitionSize(patch->extractSize) == 0) {
        WriteUserMessage("System volume is insufficient to extract upgrade patch, please backup all files and "
                         "restore to factory default.");
        return 16;
    }
    SysVersionInfo sys{};
    if (GetSysVersionInfo("/", &sys, &code) != 0) return code;
    // A local install passes 0, so the patch's build must be greater than the running one; a
    // network install accepts an equal build.
    if (CheckUpgradeVersion(&sys, patch, settings.networkInstall ? 1 : 0, 0, &code) != 0) return code;
    if (CheckModelMatch(&sys, patch->unique) != 0) return 12;

    // Only builds up to kVolumeCheckLastBuild face the volume rule. Rule 1 also writes the
    // capacity message; -1 gives 16 with no message.
    if (sys.buildNumber <= kVolumeCheckLastBuild) {
        int64_t need = 0;
        const int rule = PackageVolumeRule("CheckPackageSize", patch->packageExtractSize, &need);
        if (rule == 1) WriteInsufficientCapacityMessage(need);
        if (rule != 0) return 16;
    }
    // A local install ends here; a network install also checks the system on disk, getting 5 when
    // its root cannot be mounted.
    if (!settings.networkInstall) return 0;
    return CheckSystemOnDisk(1, patch);
}
