// The boot and factory partitions: mounted at one shared mount point under a
// system-wide lock (a System V semaphore plus the kernel's install-flag
// counter). "Unlocking" a partition mounts it; "locking" unmounts it.
#pragma once

inline constexpr int kBootSemKey = 0x09335808;
inline constexpr const char* kBootDevice = "/dev/kestboot2";
inline constexpr const char* kFactoryDevice = "/dev/kestboot1";
inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";
inline constexpr const char* kInstallFlagFile = "/proc/sys/kernel/kest_install_flag";

// 1 with *semid, or 0. The set is root's alone (0600): one that another user
// made or owns is removed and made afresh, a root set open to others narrowed.
int KESTBootSemGet(int* semid);
// Takes the lock, then raises the install-flag counter. 1 or 0 (lock not held).
// The wait has no limit; after 10 s it logs the pid that last took the lock.
int KESTBootSemWait();
// Lowers the counter, then gives the lock back. 1, or 0 when the counter step failed.
int KESTBootSemSignal();
// Creates `mountPoint` and mounts `device` there (ext2, then vfat). 0 or -1.
int KESTBootMountDevice(const char* device, const char* mountPoint);
// Mode 1: lock and mount `device` (null: the boot partition) at /tmp/bootmnt;
// 0 or -1, and on -1 nothing is held. Other modes: unmount and unlock; 0.
int KESTBootPartitionAccess(const char* device, int mode);

int KESTBootUnlock();
int KESTBootLock();
int KESTFactoryUnlock();
int KESTFactoryLock();

// Holds a partition mounted (and the lock taken) for exactly one scope: every
// successful unlock is paired with one lock on every path out of it.
template <int (*Unlock)(), int (*Lock)()>
class PartitionScope {
public:
    PartitionScope() : held_(Unlock() == 0) {}
    PartitionScope(const PartitionScope&) = delete;
    PartitionScope& operator=(const PartitionScope&) = delete;
    ~PartitionScope() { Release(); }

    bool ok() const { return held_; }
    // Locks before the end of the scope (for a step that must wait unmounted).
    int Release() {
        if (!held_) return 0;
        held_ = false;
        return Lock();
    }
    // Mounts again after Release().
    bool Reacquire() {
        if (!held_) held_ = Unlock() == 0;
        return held_;
    }

private:
    bool held_;
};

using BootPartitionScope = PartitionScope<KESTBootUnlock, KESTBootLock>;
using FactoryPartitionScope = PartitionScope<KESTFactoryUnlock, KESTFactoryLock>;
