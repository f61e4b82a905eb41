// Forking with child-side preparations and running a program to its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/proc/proc_argv.h"
#include "lib/proc/proc_child.h"

KEST_LOG_TAG("lib/proc/proc_fork");

namespace {

// Descriptors 0, 1 and 2 onto /dev/null; nothing happens when it cannot be opened.
void StdioToDevNull() {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
}

void KeepOnlyPath() {
    const char* path = getenv("PATH");
    char* saved = path != nullptr ? strdup(path) : nullptr;
    clearenv();
    if (saved != nullptr) {
        setenv("PATH", saved, 1);
        free(saved);
    }
}

// Failures of the preparations are ignored: the child goes on as it is.
void PrepareChild(uint32_t flags) {
    if (flags & PROC_FORK_RESET_NICE) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & PROC_FORK_DROP_LOCKS) VLIBCFileLockTableDrop();
    if (flags & PROC_FORK_NULL_STDIO) StdioToDevNull();
    if (flags & PROC_FORK_NEW_SESSION) setsid();
    if (flags & PROC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
        }
    }
}

// A process-wide SIGCHLD action with SA_NOCLDWAIT lets the kernel reap our
// child before we can wait for it; the flag is off while this scope lives and
// set again in whatever action is installed when it ends.
class ChildWaitAllowed {
public:
    ChildWaitAllowed() {
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) != 0 || !(action.sa_flags & SA_NOCLDWAIT)) return;
        action.sa_flags &= ~SA_NOCLDWAIT;
        cleared_ = sigaction(SIGCHLD, &action, nullptr) == 0;
    }
    ChildWaitAllowed(const ChildWaitAllowed&) = delete;
    ChildWaitAllowed& operator=(const ChildWaitAllowed&) = delete;
    ~ChildWaitAllowed() {
        if (!cleared_) return;
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) != 0) return;
        action.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &action, nullptr);
    }

private:
    bool cleared_ = false;
};

// The child's exit code; 0 when it was reaped elsewhere; -1 when it ended by a
// signal or the wait failed.
int WaitExitCode(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1) return errno == ECHILD ? 0 : -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

pid_t VLIBCProcFork(uint32_t flags) {
    fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        VLIB_ERR_SET(VLIB_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        ProcChildDieWithParent(parent);
        PrepareChild(flags);
    }
    return pid;
}

int VLIBCProcExecl(const char* path, uint32_t flags, ...) {
    if (path == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    va_list args;
    va_start(args, flags);
    const ArgVector argv(path, args);
    va_end(args);

    int result = -1;
    {
        ChildWaitAllowed allowed;
        const pid_t pid = argv ? VLIBCProcFork(flags) : -1;
        if (pid == 0) {
            execv(path, argv.get());
            _exit(255);
        }
        if (pid > 0) result = WaitExitCode(pid);
    }
    if (result == -1) VLIB_ERR_SET(VLIB_ERR_CHILD);
    return result;
}

int VLIBCProcExeclDetached(const char* path, const char* arg1, const char* arg2, const char* arg3,
                           const char* arg4) {
    return VLIBCProcExecl(path,
                          PROC_FORK_RESET_NICE | PROC_FORK_NEW_SESSION | PROC_FORK_CHDIR_ROOT |
                              PROC_FORK_PATH_ONLY_ENV | PROC_FORK_DROP_LOCKS | PROC_FORK_NULL_STDIO,
                          arg1, arg2, arg3, arg4, static_cast<const char*>(nullptr));
}

pid_t VLIBCProcForkCloseIO() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        KLOG(LOG_ERR, "%s:%d fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        ProcChildDieWithParent(parent);
        StdioToDevNull();
    }
    return pid;
}
