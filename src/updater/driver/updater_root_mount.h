// The installed system's root partition, mounted at /tmpRoot for reading its
// version records and writing the recovery copy.
#pragma once

inline constexpr const char* kRootMountPoint = "/tmpRoot";

// Mounts `device` at /tmpRoot unless it is mounted there already. 0 or the
// failed command's exit status.
int MountRootPartition(const char* device);
