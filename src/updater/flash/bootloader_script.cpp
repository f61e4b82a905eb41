#include <unistd.h>

#include <string>

#include "lib/errors/errors.h"
#include "updater/runtime/shell.h"
#include "updater/flash/factory_partition.h"
#include "updater/runtime/cmd.h"
#include "updater/checks/version_info.h"

KEST_LOG_TAG("updater");

namespace {
constexpr char kBootloaderScript[] = "uboot_do_upd.sh";
}  // namespace

int KESTRedBootUpdCheckAndApply(bool groupUpdate) {
    if (access(kBootloaderScript, F_OK) != 0) {
        KLOG(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", "KESTRedBootUpdCheckAndApply", __LINE__,
             kBootloaderScript);
        return 0;
    }
    const ShellCommand command =
        groupUpdate ? Cmd("/bin/sh %s -g", kBootloaderScript) : Cmd("/bin/sh %s", kBootloaderScript);
    // The script decides on its own whether the bootloader needs it; only a
    // shell that could not be started at all is a failure.
    if (UPDTShellStatus(command) < 0) {
        KLOG(LOG_ERR, "%s:%d %s(%d):Execute %s Error", "KESTRedBootUpdCheckAndApply", __LINE__, command.c_str());
        KLOG(LOG_ERR, "%s:%d fail to check if the uboot update is needed");
        return -1;
    }
    return 0;
}
