#include "updater/flash/boot_file.h"

#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater_util");

int RemoveBootPartitionFile(const char* name) {
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    const std::string path = std::string(kBootMountPoint) + "/" + name;
    if (access(path.c_str(), F_OK) != 0) return 0;

    const ShellStatus status = RunShellCommand(Cmd("/bin/rm -f %s", path));
    if (status.Succeeded()) return 0;
    KLOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", path.c_str(), status.ExitStatus());
    return status.WaitStatus();
}
