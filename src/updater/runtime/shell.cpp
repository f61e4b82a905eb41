/*
 * Runs command lines through /bin/sh -c, and maps the child's end to the results callers use.
 * UPDTExecute gives 0 or -1 and logs a failure. UPDTShellStatus passes the exit status through.
 * UPDTUnmountPath picks the umount flag from the run settings and falls back to a lazy detach.
 * Each of them goes through RunShellCommand, which refuses an invalid command.
 */
#include "updater/runtime/shell.h"

#include <sys/mount.h>

#include "lib/errors/errors.h"
#include "updater/runtime/settings.h"

KEST_LOG_TAG("updater_util");

ShellStatus RunShellCommand(const ShellCommand& command, ShellChild child, int workDir) {
    // An invalid command spawns nothing and yields a default status.
    if (!command.valid()) return {};
    SpawnOptions options;
    options.parentDeath = child == ShellChild::kDiesWithUpdater ? ParentDeath::kKillsChild : ParentDeath::kChildOutlives;
    options.workDirFd = workDir;
    char sh[] = "sh";
    char dashC[] = "-c";
    // The whole command line is one argument, so only sh parses it. The arrays are writable
    // because exec takes char* const*.
    char* const argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    return Spawn("/bin/sh", argv, options).Wait();
}

void UPDTExecuteFailureLog(const ShellCommand& command, const ShellStatus& status) {
    KLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command.c_str(),
         status.ExitStatus());
}

int UPDTExecute(const ShellCommand& command) {
    const ShellStatus status = RunShellCommand(command);
    if (status.Succeeded()) return 0;
    UPDTExecuteFailureLog(command, status);
    return -1;
}

int UPDTShellStatus(const ShellCommand& command, ShellChild child, int workDir) {
    return RunShellCommand(command, child, workDir).ExitStatus();
}

int UPDTUnmountPath(const char* path) {
    const ShellCommand command =
        UPDTSettings().networkInstall ? Cmd("/bin/umount -f %s", path) : Cmd("/bin/umount -R %s", path);
    const ShellStatus status = RunShellCommand(command);
    // Any end other than a normal exit, such as a kill by a signal, counts as 255.
    const int result = status.end == ShellStatus::End::kExited ? status.value : 255;
    // A busy file system would stay mounted after the run: detach it, with
    // what is mounted below it, and let it go once nothing uses it.
    if (result != 0 && umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
        KLOG(LOG_ERR, "%s:%d %s was busy, detached", path);
        return 0;
    }
    return result;
}
