#include "updater/driver/updater_exec.h"

#include <sys/wait.h>

#include <cstdlib>

#include "lib/errors/errors.h"
#include "updater/driver/updater_settings.h"

KEST_LOG_TAG("updater_util");

namespace {

// The exit status a shell would report for this wait status.
int ExitStatusOf(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status / 256;
}

}  // namespace

int UPDTExecute(const char* command) {
    if (command == nullptr) return -1;
    const int status = system(command);
    if (status == -1) {
        KLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, -1);
        return -1;
    }
    const int ret = ExitStatusOf(status);
    if (ret != 0) {
        KLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, ret);
        return -1;
    }
    return 0;
}

int UPDTShellStatus(const std::string& command) {
    const int status = system(command.c_str());
    return status == -1 ? -1 : ExitStatusOf(status);
}

int UPDTUnmountPath(const char* path) {
    const char* format = UPDTSettings().networkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
    const int status = system(Cmd(format, path).c_str());
    return (status >> 8) & 0xff;
}
