// The installed system's root partition, mounted at /tmpRoot for reading its
// version records and writing the recovery copy.
#pragma once

inline constexpr const char* kRootMountPoint = "/tmpRoot";

// Mounts `device` at /tmpRoot unless it is mounted there already. 0 or the
// failed command's exit status.
int MountRootPartition(const char* device);

// /tmpRoot is unmounted at the end of the scope, whether or not it was
// mounted; an inactive scope does nothing.
class RootUnmountAtExit {
public:
    explicit RootUnmountAtExit(bool active = true) : active_(active) {}
    RootUnmountAtExit(const RootUnmountAtExit&) = delete;
    RootUnmountAtExit& operator=(const RootUnmountAtExit&) = delete;
    ~RootUnmountAtExit();

private:
    bool active_;
};

// The root partition `device` mounted at /tmpRoot for the scope; unmounted at
// its end when the mount worked.
class RootPartitionScope {
public:
    explicit RootPartitionScope(const char* device) : status_(MountRootPartition(device)) {}
    RootPartitionScope(const RootPartitionScope&) = delete;
    RootPartitionScope& operator=(const RootPartitionScope&) = delete;
    ~RootPartitionScope();

    bool ok() const { return status_ == 0; }
    // MountRootPartition's result.
    int status() const { return status_; }

private:
    int status_;
};
