/*
 * Removes one named file from the boot partition through a shell rm once the boot partition scope
 * reports success, treats a file that is not there as done, and logs a failed removal with a
 * shell-style exit status.
 */
#include "updater/bootimg/updater_boot_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "updater/driver/updater_cmd.h"

KEST_LOG_TAG("updater_util");

namespace {

// The exit status a shell would report for this wait status.
int ExitStatusOf(int status) {
    // Signal 9 gives 137; a normal exit is the high byte of the status, so 256 gives 1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status / 256;
}

}  // namespace

int RemoveBootPartitionFile(const char* name) {
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    const std::string path = std::string(kBootMountPoint) + "/" + name;
    if (access(path.c_str(), F_OK) != 0) return 0;

    const int status = system(Cmd("/bin/rm -f %s", path).c_str());
    if (status == 0) return 0;
    KLOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", path.c_str(),
         status == -1 ? -1 : ExitStatusOf(status));
    return status;
}
