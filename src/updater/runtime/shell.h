// The updater's one shell runner and the system's result rules on top of it.
#pragma once

#include "lib/proc/proc_spawn.h"
#include "updater/runtime/cmd.h"

// How a shell command ended: the one status of a child.
using ShellStatus = ChildStatus;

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

// The line UPDTExecute logs for a command that did not succeed, for a caller
// that runs the command's program itself and must report it the same way.
void UPDTExecuteFailureLog(const ShellCommand& command, const ShellStatus& status);

// Unmounts `path` ("-R" on an installed system, "-f" on a network install);
// the command's exit status (255 when it did not exit).
int UPDTUnmountPath(const char* path);

// The shell's exit status of a command (ShellStatus::ExitStatus); logs nothing.
int UPDTShellStatus(const ShellCommand& command, ShellChild child = ShellChild::kDiesWithUpdater, int workDir = -1);
