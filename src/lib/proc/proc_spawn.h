// The one way this program starts a child: a fork prepared as the options say,
// then a program or a function, and a child handle whose wait gives one
// status. The system's own process functions (VLIBCProcExecl, the popen
// streams) and the updater's runners are adapters over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "lib/errors/scoped.h"

// How a child ended.
struct ChildStatus {
    enum class End {
        kNotRun,    // no fork, or the wait failed
        kExited,    // `value` is the exit code
        kSignaled,  // `value` is the signal number
        kLost,      // reaped by someone else (SIGCHLD ignored): its end is unknown
    };
    End end = End::kNotRun;
    int value = 0;
    int raw = -1;  // the status word as the wait delivered it (the core-dump flag included)

    bool Succeeded() const { return end == End::kExited && value == 0; }
    // The status a shell reports: the exit code, 128 + signal, -1 otherwise.
    int ExitStatus() const;
    // The raw wait status (exit code in the second byte, or the signal and
    // core-dump flag); -1 otherwise.
    int WaitStatus() const;
};

// Whether the child is killed when this process ends. Anything that writes a
// partition under the boot lock must be: nothing may go on writing after the
// lock's holder is gone.
enum class ParentDeath { kKillsChild, kChildOutlives };

struct SpawnOptions {
    ParentDeath parentDeath = ParentDeath::kKillsChild;
    uint32_t prepare = 0;       // PROC_FORK_* preparations (proc.h), done in their fixed order
    bool flushStdio = false;    // flush every output stream before the fork
    int stdoutFd = -1;          // the child's standard output, when >= 0 (set after the preparations)
    int workDirFd = -1;         // the child's working directory, when >= 0
    const char* setEnv = nullptr;  // one "NAME=value" put into the child's environment only
    int execFailedCode = 127;   // the child's exit code when the program cannot be executed
};

// A started child. One that is never waited for is waited for when the
// handle goes, so no child outlives its handle as a zombie.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the end, retrying an interrupted wait.
    ChildStatus Wait();
    // The end when the child has ended, nothing while it runs.
    std::optional<ChildStatus> Poll();
    // Sleeps until the child ends or `ms` have passed, whichever comes first.
    void Pause(int ms);

private:
    pid_t pid_ = -1;
    UniqueFd pidFd_;
};

// Forks a child prepared as `options` say. Parent: the child's id (or -1,
// with errno); child: 0, to go on with the caller's own code.
pid_t ForkPrepared(const SpawnOptions& options);

// Runs `path` with `argv` (element 0 included, null-terminated).
Child Spawn(const char* path, char* const argv[], const SpawnOptions& options = {});

// Runs `body` in the child, which exits with its result.
Child SpawnFunction(const std::function<int()>& body, const SpawnOptions& options = {});
