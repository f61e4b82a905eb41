#include "updater/flash/bios_update.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/proc/proc.h"
#include "updater/runtime/cmd.h"
#include "updater/checks/version_info.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater");

namespace {

constexpr char kHwVersionFile[] = "/proc/sys/kernel/kest_hw_version";
constexpr char kBiosVersionFile[] = "/sys/class/dmi/id/bios_version";
constexpr char kBiosImage[] = "bios.ROM";
constexpr char kFlashTool[] = "H2OFFT-Lx64";
constexpr char kFlashConfig[] = "platform.ini";
// The module the flash tool needs is looked for directly under the modules
// directory, not in the running kernel's release directory.
constexpr char kModulePath[] = "/lib/modules/phy_alloc_0803_x64.ko";
constexpr char kPrebuiltModule[] = "phy_alloc_0803_x64_3_10_35.ko";
constexpr char kPrebuiltKernel[] = "3.10.35";

// The flash tool reports "nothing to flash" with 4.
constexpr int kFlashToolUpToDate = 4;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Creates a character device node unless something is there already; the
// errno of any other failure, or 0.
int MakeCharDevice(const char* path, unsigned major, unsigned minor) {
    if (mknod(path, S_IFCHR | 0640, makedev(major, minor)) == 0 || errno == EEXIST) return 0;
    return errno;
}

// Loads the helper module, checks the image and runs the flash tool; `kernel`
// is the running kernel's identification. The module
// is unloaded by the caller on every path.
int FlashBios(const utsname& kernel, const char* model) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        KLOG(LOG_ERR, "%s:%d fail to get working directory, errno=%d", errno);
        return -1;
    }
    const std::string modulePath = kModulePath;

    if (!Exists(modulePath) && strstr(kernel.release, kPrebuiltKernel) != nullptr && strcmp(model, "RN405+") == 0) {
        KLOG(LOG_ERR, "%s:%d Can't find correct driver, insert prebuilt phy_alloc");
        const std::string source = std::string(cwd) + "/" + kPrebuiltModule;
        if (VLIBCProcExeclDetached("/bin/cp", source.c_str(), modulePath.c_str()) != 0) {
            KLOG(LOG_ERR, "%s:%d driver \"%s\" module copy fail", source.c_str());
            return -1;
        }
    }

    // The RN205+ takes a new BIOS only up from version 16.
    if (strcmp(model, "RN205+") == 0 && GetBiosVersion() > 0 && GetBiosVersion() <= 15) {
        KLOG(LOG_ERR, "%s:%d bios upgrade not require\n");
        return 0;
    }

    if (!Exists(kFlashConfig) || !Exists(kFlashTool) || !Exists(modulePath)) {
        KLOG(LOG_ERR, "%s:%d Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }
    if (int err = MakeCharDevice("/dev/mem", 1, 1); err != 0) {
        KLOG(LOG_ERR, "%s:%d fail to mknod /dev/mem, errno=%d", err);
        return -1;
    }
    if (int err = MakeCharDevice("/dev/phy_alloc", 231, 0); err != 0) {
        KLOG(LOG_ERR, "%s:%d fail to mknod /dev/phy_alloc, errno=%d", err);
        return -1;
    }
    if (VLIBCProcExeclDetached("/sbin/insmod", modulePath.c_str()) != 0) {
        KLOG(LOG_ERR, "%s:%d insert module failed!");
        return -1;
    }

    // A tool ended by a signal has not flashed: its status is 128 + the
    // signal (or -1 without a shell), never 0 or 4. Once started, the flash
    // finishes even if the updater is killed meanwhile.
    const ShellCommand command = Cmd("./%s %s -BIOS -ALL -N", kFlashTool, kBiosImage);
    const int status = UPDTShellStatus(command, ShellChild::kOutlivesUpdater);
    if (status == 0 || status == kFlashToolUpToDate) return 0;
    VLIB_ERR_SET(VLIB_ERR_CHILD);
    KLOG(LOG_ERR, "%s:%d %s failed! %d", command.c_str(), status);
    return -1;
}

}  // namespace

int GetHwVersion(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    memset(buffer, 0, size);
    UniqueFile file(fopen(kHwVersionFile, "re"));
    if (!file) return -1;
    const int capacity = size > 4096 ? 4096 : static_cast<int>(size);
    if (fgets(buffer, capacity, file.get()) == nullptr) return -1;
    if (char* cut = strstr(buffer, "-j")) *cut = '\0';
    return 0;
}

int GetBiosVersion() {
    UniqueFile file(fopen(kBiosVersionFile, "re"));
    if (!file) {
        KLOG(LOG_ERR, "%s:%d no BIOS version file\n");
        return -1;
    }
    char line[16] = {};
    if (fgets(line, sizeof line, file.get()) == nullptr) {
        KLOG(LOG_ERR, "%s:%d can't read BIOS version\n");
        return -1;
    }
    const int version = ParseBiosVersion(line);
    if (version < 0) KLOG(LOG_ERR, "%s:%d BIOS version wrong\n");
    return version;
}

int ParseBiosVersion(const char* line) {
    // The number follows a three-character prefix; a shorter line holds none.
    if (line == nullptr || strnlen(line, 4) <= 3) return -1;
    const long version = strtol(line + 3, nullptr, 10);
    return version >= 0 && version <= 100 ? static_cast<int>(version) : -1;
}

int UpdateBiosOnKernel(const utsname* kernel) {
    int result = 0;
    char model[32];
    if (access(kBiosImage, F_OK) != 0) {
        KLOG(LOG_ERR, "%s:%d No image provided, skip BIOS updating. System updating sequence continue...\n");
    } else if (GetHwVersion(model, sizeof model) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get model");
        result = -1;
    } else if (kernel == nullptr) {
        KLOG(LOG_ERR, "%s:%d fail to get architecture type");
        result = -1;
    } else {
        result = FlashBios(*kernel, model);
    }
    // Unloaded on every path, also when it was never loaded.
    VLIBCProcExeclDetached("/sbin/rmmod", "phy_alloc");
    return result;
}

int UpdateBios() {
    utsname kernel{};
    return UpdateBiosOnKernel(uname(&kernel) == 0 ? &kernel : nullptr);
}
