// The updater's one shell runner and the system's result rules on top of it.
#pragma once

#include "updater/driver/updater_cmd.h"

// How a shell command ended.
struct ShellStatus {
    enum class End {
        kNotRun,    // refused, or no shell could be started or waited for
        kExited,    // `value` is the exit code
        kSignaled,  // `value` is the signal number
    };
    End end = End::kNotRun;
    int value = 0;

    bool Succeeded() const { return end == End::kExited && value == 0; }
    // The status a shell reports: the exit code, 128 + signal, -1 when not run.
    int ExitStatus() const;
    // The raw wait status (exit code in the second byte, or the signal); -1 when not run.
    int WaitStatus() const;
};

// Runs `command` with /bin/sh -c and waits for it. The shell dies with the
// updater: it gets SIGKILL when the updater ends, so no copy goes on writing a
// boot partition after the lock's holder is gone.
ShellStatus RunShellCommand(const ShellCommand& command);

// 0 when the command exited with 0; -1 otherwise, including a command ended by
// a signal (a copy killed half-way is no success). Each failure logs one line.
int UPDTExecute(const ShellCommand& command);

// Unmounts `path` ("-R" on an installed system, "-f" on a network install);
// the command's exit status (255 when it did not exit).
int UPDTUnmountPath(const char* path);

// The shell's exit status of a command (ShellStatus::ExitStatus); logs nothing.
int UPDTShellStatus(const ShellCommand& command);
