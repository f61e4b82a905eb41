// The updater's shell runner, the root partition mount, single-file removal
// from the boot partition, and the readers of the version records.
#pragma once

#include <cstdint>
#include <string>

#include "updater/updater_cmd.h"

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

// Removes /tmp/bootmnt/<name> from the boot partition if it is there. 0; -1
// when the partition cannot be mounted; the raw wait status of a failed removal.
int RemoveBootPartitionFile(const char* name);

inline constexpr const char* kRootMountPoint = "/tmpRoot";

// Mounts `device` at /tmpRoot unless it is mounted there already. 0 or the
// failed command's exit status.
int MountRootPartition(const char* device);

struct SysVersionInfo {
    int major;
    int minor;
    int combined;
    int buildNumber;
    int buildPhase;
    char productVersion[33];
    char unique[129];
    char osName[9];
};

struct PatchVersionInfo {
    char unique[129];
    char productVersion[33];
    int major;
    int minor;
    int buildPhase;
    int buildNumber;
    int combined;
    int64_t extractSize;
    int64_t packageExtractSize;
    int64_t indexDbExtractSize;
    int64_t hdPackImgExtractSize;
};

// Fill a zeroed record; 0, or -1 with *code set (6/8 system, 7/9 patch).
int GetSysVersionInfo(const char* root, SysVersionInfo* info, int* code);
int GetPatchVersionInfo(const char* patchDir, PatchVersionInfo* info, int* code);

// The patch's VERSION passes the file test: a non-empty regular file its owner may read.
bool PatchVersionFileUsable(const char* path);
