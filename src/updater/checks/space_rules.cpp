#include "updater/checks/space_rules.h"

#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "lib/errors/errors.h"
#include "lib/list/list.h"
#include "lib/volume/volume.h"
#include "updater/runtime/report.h"

KEST_LOG_TAG("updater");

namespace {

constexpr int64_t kStagingMarginKiB = 10240;
constexpr int64_t kVolumeFactor = 2;

// Only "/volume" followed by digits is a volume of the appliance itself;
// everything else mounted under /volume (USB, eSATA, expansion, a path the
// parser refuses) cannot hold the update's files.
bool IsInternalVolume(const char* mountPath) {
    VolumePathInfo info{};
    return VolumePathParse(mountPath, &info) == 1 && info.kind == VOLUME_KIND_INTERNAL;
}

// The volume rule's lines carry the source tag of the check that applies it:
// the pre-update check's, or the full-volume package check's.
const char* SourceOf(const char* tag) {
    return strcmp(tag, "CheckPackageSizeFullVolume") == 0 ? "updater_util" : kLogTag;
}
#define RULE_LOG(tag, fmt, ...) syslog(LOG_ERR, fmt, SourceOf(tag), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

int RuleEnd(const char* tag, int result) {
    RULE_LOG(tag, "%s:%d %s, err=%d", tag, result == 0 ? 0 : -1);
    return result;
}

}  // namespace

int VolumeFreeSpaceRule(const char* tag, int64_t needKiB) {
    if (needKiB < 0) {
        // A broken package size is never room enough, not even when only external volumes are mounted.
        RULE_LOG(tag, "%s:%d Bad parameters %lld", static_cast<long long>(needKiB));
        return RuleEnd(tag, -1);
    }
    SzListScope list(1024);
    if (!list) return RuleEnd(tag, -1);
    const FSPathFilter filter{"/volume", FS_PATH_RW};
    if (FSPathEnum(&filter, list.addr()) < 0) {
        RULE_LOG(tag, "%s:%d Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
        return RuleEnd(tag, -1);
    }
    const int count = list.count();
    int external = 0;
    for (int i = 0; i < count; ++i) {
        const char* path = list[i];
        if (path == nullptr || !IsInternalVolume(path)) {
            ++external;
            continue;
        }
        const uint64_t availKiB = FSGetFSAvailSize(path) / 1024;
        if (static_cast<uint64_t>(needKiB) < availKiB) {
            if (count != external) {
                RULE_LOG(tag, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", tag, count,
                         external);
            }
            return RuleEnd(tag, 0);
        }
    }
    if (external == count) return RuleEnd(tag, 0);
    RULE_LOG(tag, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", tag, count, external);
    return RuleEnd(tag, 1);
}

bool VolumeRoomNeed(int64_t packageExtractSize, int64_t* needKiB) {
    if (packageExtractSize < 0) {
        *needKiB = 0;
        return false;
    }
    if (__builtin_mul_overflow(packageExtractSize, kVolumeFactor, needKiB)) {
        *needKiB = std::numeric_limits<int64_t>::max();
        return false;
    }
    return true;
}

int PackageVolumeRule(const char* tag, int64_t packageExtractSize, int64_t* needKiB) {
    if (!VolumeRoomNeed(packageExtractSize, needKiB)) {
        // Even with no internal volume to ask: a broken package is never room enough.
        RULE_LOG(tag, "%s:%d Bad parameters %lld", static_cast<long long>(packageExtractSize));
        return RuleEnd(tag, 1);
    }
    return VolumeFreeSpaceRule(tag, *needKiB);
}

void WriteInsufficientCapacityMessage(int64_t needKiB) {
    char text[256];
    const double mb = static_cast<double>(needKiB / 1024 + 1);
    snprintf(text, sizeof text,
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.", mb);
    if (UPDTMessageWrite("extramsg", text) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
}

bool ExtractSizesSum(const PatchVersionInfo& record, int64_t* sum) {
    const int64_t parts[] = {record.extractSize, record.packageExtractSize, record.indexDbExtractSize,
                             record.hdPackImgExtractSize};
    int64_t total = 0;
    for (int64_t part : parts) {
        if (part < 0 || __builtin_add_overflow(total, part, &total)) return false;
    }
    *sum = total;
    return true;
}

bool StagingShouldUnpack(const char* volumePath, const PatchVersionInfo& record) {
    int64_t sum = 0;
    int64_t require = 0;
    if (!ExtractSizesSum(record, &sum) || sum <= 0 || __builtin_add_overflow(sum, kStagingMarginKiB, &require)) {
        // The wrapped sum is what a plain addition would have given; the log shows it.
        const auto wrapped = static_cast<long long>(
            static_cast<uint64_t>(record.extractSize) + static_cast<uint64_t>(record.packageExtractSize) +
            static_cast<uint64_t>(record.indexDbExtractSize) + static_cast<uint64_t>(record.hdPackImgExtractSize));
        KLOG(LOG_ERR, "%s:%d Bad parameters %lld", wrapped);
        return false;
    }
    struct statfs st{};
    if (volumePath == nullptr || statfs(volumePath, &st) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to statfs %s [%m]", volumePath != nullptr ? volumePath : "(null)");
        return false;
    }
    const unsigned long long freeKiB =
        static_cast<unsigned long long>(st.f_bsize) * static_cast<unsigned long long>(st.f_bavail) / 1024;
    if (freeKiB >= static_cast<unsigned long long>(require)) return true;
    KLOG(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", static_cast<unsigned long long>(require), freeKiB);
    return false;
}
