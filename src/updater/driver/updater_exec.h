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

// Whether a command's shell is killed when the updater ends. Commands run
// under the boot lock must be: no copy may go on writing a boot partition
// after the lock's holder is gone. The BIOS flash, which runs without the
// lock, must not be: a flash cut short leaves no firmware to start from.
enum class ShellChild { kDiesWithUpdater, kOutlivesUpdater };

// Runs `command` with /bin/sh -c and waits for it. With `workDir` (a
// descriptor of a directory) the shell starts in that directory, whatever
// name it has by then: a command writing into a folder others could swap
// under its name writes into the folder that was checked. A child that
// cannot enter it does not run the command (exit 127).
ShellStatus RunShellCommand(const ShellCommand& command, ShellChild child = ShellChild::kDiesWithUpdater,
                            int workDir = -1);

// 0 when the command exited with 0; -1 otherwise, including a command ended by
// a signal (a copy killed half-way is no success). Each failure logs one line.
int UPDTExecute(const ShellCommand& command);

// Unmounts `path` ("-R" on an installed system, "-f" on a network install);
// the command's exit status (255 when it did not exit).
int UPDTUnmountPath(const char* path);

// The shell's exit status of a command (ShellStatus::ExitStatus); logs nothing.
int UPDTShellStatus(const ShellCommand& command, ShellChild child = ShellChild::kDiesWithUpdater, int workDir = -1);
