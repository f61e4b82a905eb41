// The updater's shell runner and the unmount the system's steps share.
#pragma once

#include <string>

#include "updater/driver/updater_cmd.h"

// Runs a shell command line and waits. 0 when it exited with 0; -1 otherwise,
// including a command ended by a signal (a copy killed half-way is no success).
int UPDTExecute(const char* command);
inline int UPDTExecute(const std::string& command) { return UPDTExecute(command.c_str()); }

// Unmounts `path` ("-R" on an installed system, "-f" on a network install);
// the command's exit status.
int UPDTUnmountPath(const char* path);

// The exit status of a shell command line (128 + signal for a killed one, -1
// when no shell could be started); logs nothing.
int UPDTShellStatus(const std::string& command);
