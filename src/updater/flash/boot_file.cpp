/*
 * Removes a single file from the boot partition. It mounts the partition through
 * BootPartitionScope, empties the file with EmptyBeforeRemoval, and then deletes it with the
 * shell's rm.
 */
#include "updater/flash/boot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater_util");

void EmptyBeforeRemoval(const char* path) {
    const UniqueFd fd(open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // A file with a second name keeps its data for that name.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size == 0) return;
    // The sync runs only after the truncation succeeded.
    if (ftruncate(fd.get(), 0) == 0) fsync(fd.get());
}

int RemoveBootPartitionFile(const char* name) {
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    const std::string path = std::string(kBootMountPoint) + "/" + name;
    // A file that is not there counts as removed and returns 0.
    if (access(path.c_str(), F_OK) != 0) return 0;
    EmptyBeforeRemoval(path.c_str());

    const ShellStatus status = RunShellCommand(Cmd("/bin/rm -f %s", path));
    if (status.Succeeded()) return 0;
    KLOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", path.c_str(), status.ExitStatus());
    // The log shows the exit status but the caller gets the raw wait status, so exit 1 is returned
    // as 256.
    return status.WaitStatus();
}
