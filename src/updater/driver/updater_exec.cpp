#include "updater/driver/updater_exec.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "lib/errors/errors.h"
#include "updater/driver/updater_settings.h"

KEST_LOG_TAG("updater_util");

int ShellStatus::ExitStatus() const {
    switch (end) {
    case End::kExited: return value;
    case End::kSignaled: return 128 + value;
    case End::kNotRun: break;
    }
    return -1;
}

int ShellStatus::WaitStatus() const {
    switch (end) {
    case End::kExited: return value << 8;
    case End::kSignaled: return value;
    case End::kNotRun: break;
    }
    return -1;
}

ShellStatus RunShellCommand(const ShellCommand& command, ShellChild child, int workDir) {
    if (!command.valid()) return {};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        // The death signal is armed only now, so an updater that ended before
        // this line would go unnoticed: then the parent is someone else.
        if (child == ShellChild::kDiesWithUpdater &&
            (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
            _exit(127);
        }
        if (workDir >= 0 && fchdir(workDir) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child that cannot be waited for (SIGCHLD ignored reaps it) has an
    // unknown end, which is no success.
    if (waited != pid) return {};
    if (WIFSIGNALED(status)) return {ShellStatus::End::kSignaled, WTERMSIG(status)};
    return {ShellStatus::End::kExited, WEXITSTATUS(status)};
}

int UPDTExecute(const ShellCommand& command) {
    const ShellStatus status = RunShellCommand(command);
    if (status.Succeeded()) return 0;
    KLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command.c_str(),
         status.ExitStatus());
    return -1;
}

int UPDTShellStatus(const ShellCommand& command, ShellChild child, int workDir) {
    return RunShellCommand(command, child, workDir).ExitStatus();
}

int UPDTUnmountPath(const char* path) {
    const ShellCommand command =
        UPDTSettings().networkInstall ? Cmd("/bin/umount -f %s", path) : Cmd("/bin/umount -R %s", path);
    const ShellStatus status = RunShellCommand(command);
    const int result = status.end == ShellStatus::End::kExited ? status.value : 255;
    // A busy file system would stay mounted after the run: detach it, with
    // what is mounted below it, and let it go once nothing uses it.
    if (result != 0 && umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
        KLOG(LOG_ERR, "%s:%d %s was busy, detached", path);
        return 0;
    }
    return result;
}
