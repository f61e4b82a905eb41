// Forking with child-side preparations and running a program to its end.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/proc/proc_argv.h"
#include "lib/proc/proc_spawn.h"

KEST_LOG_TAG("lib/proc/proc_fork");

namespace {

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

}  // namespace

pid_t VLIBCProcFork(uint32_t flags) {
    SpawnOptions options;
    options.prepare = flags;
    options.flushStdio = true;
    const pid_t pid = ForkPrepared(options);
    if (pid < 0) VLIB_ERR_SET(VLIB_ERR_FORK);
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
    if (argv) {
        ChildWaitAllowed allowed;
        SpawnOptions options;
        options.prepare = flags;
        options.flushStdio = true;
        options.execFailedCode = 255;
        const ChildStatus status = Spawn(path, argv.get(), options).Wait();
        // A child reaped by someone else counts as done, as the system's library has it.
        if (status.end == ChildStatus::End::kExited) result = status.value;
        if (status.end == ChildStatus::End::kLost) result = 0;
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
    SpawnOptions options;
    options.prepare = PROC_FORK_NULL_STDIO;
    const pid_t pid = ForkPrepared(options);
    if (pid < 0) KLOG(LOG_ERR, "%s:%d fork error, errno=%m");
    return pid;
}
