// Forking with child-side preparations, and the child handle every runner waits through.
#include "lib/proc/proc_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/file/file.h"
#include "lib/proc/proc.h"

namespace {

// The child is killed when the process that forked it dies, so a program it
// runs never goes on writing after the updater (and its boot lock) are gone.
// `parent` is the forking process's id, taken before the fork: a parent that
// died before the request took effect ends the child at once. A failed prctl
// is ignored: the child goes on as before.
void DieWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(255);
}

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

// Failures of the preparations are ignored: the child goes on as it is. A
// working directory that cannot be entered is "/" for CHDIR_ROOT's sake, but
// a directory the caller handed over must be entered or the child stops:
// its relative names would land elsewhere.
void PrepareChild(const SpawnOptions& options) {
    const uint32_t flags = options.prepare;
    if (flags & PROC_FORK_RESET_NICE) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & PROC_FORK_DROP_LOCKS) VLIBCFileLockTableDrop();
    if (flags & PROC_FORK_NULL_STDIO) StdioToDevNull();
    if (flags & PROC_FORK_NEW_SESSION) setsid();
    if (flags & PROC_FORK_CHDIR_ROOT) (void)!chdir("/");
    if (options.workDirFd >= 0 && fchdir(options.workDirFd) != 0) _exit(options.execFailedCode);
    if (options.stdoutFd >= 0 && dup2(options.stdoutFd, STDOUT_FILENO) < 0) _exit(options.execFailedCode);
    if (options.setEnv != nullptr) putenv(const_cast<char*>(options.setEnv));
}

ChildStatus StatusOf(int status) {
    if (WIFSIGNALED(status)) return {ChildStatus::End::kSignaled, WTERMSIG(status), status};
    return {ChildStatus::End::kExited, WEXITSTATUS(status), status};
}

}  // namespace

int ChildStatus::ExitStatus() const {
    switch (end) {
    case End::kExited: return value;
    case End::kSignaled: return 128 + value;
    case End::kNotRun:
    case End::kLost: break;
    }
    return -1;
}

int ChildStatus::WaitStatus() const {
    switch (end) {
    case End::kExited: return raw >= 0 ? raw : value << 8;
    case End::kSignaled: return raw >= 0 ? raw : value;
    case End::kNotRun:
    case End::kLost: break;
    }
    return -1;
}

Child::Child(pid_t pid) : pid_(pid) {}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidFd_(std::move(other.pidFd_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (started()) Wait();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
    }
    return *this;
}

Child::~Child() {
    if (started()) Wait();
}

ChildStatus Child::Wait() {
    if (!started()) return {};
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    pidFd_.reset();
    if (waited < 0) return {errno == ECHILD ? ChildStatus::End::kLost : ChildStatus::End::kNotRun, 0};
    return StatusOf(status);
}

std::optional<ChildStatus> Child::Poll() {
    if (!started()) return ChildStatus{};
    int status = 0;
    const pid_t waited = waitpid(pid_, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return std::nullopt;
    pid_ = -1;
    pidFd_.reset();
    if (waited < 0) return ChildStatus{errno == ECHILD ? ChildStatus::End::kLost : ChildStatus::End::kNotRun, 0};
    return StatusOf(status);
}

void Child::Pause(int ms) {
    if (started() && !pidFd_) pidFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (pidFd_) {
        struct pollfd pfd = {pidFd_.get(), POLLIN, 0};
        if (poll(&pfd, 1, ms) >= 0) return;
    }
    usleep(static_cast<useconds_t>(ms) * 1000);
}

pid_t ForkPrepared(const SpawnOptions& options) {
    if (options.flushStdio) fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.parentDeath == ParentDeath::kKillsChild) DieWithParent(parent);
        PrepareChild(options);
    }
    return pid;
}

Child Spawn(const char* path, char* const argv[], const SpawnOptions& options) {
    const pid_t pid = ForkPrepared(options);
    if (pid == 0) {
        execv(path, argv);
        _exit(options.execFailedCode);
    }
    return Child(pid);
}

Child SpawnFunction(const std::function<int()>& body, const SpawnOptions& options) {
    const pid_t pid = ForkPrepared(options);
    if (pid == 0) _exit(body());
    return Child(pid);
}
