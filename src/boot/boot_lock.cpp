#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"

KEST_LOG_TAG("boot/boot_lock");

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Only root's processes use the lock: a set that anyone may operate lets any
// user hold every update at its first partition opening.
constexpr int kLockMode = 0600;
// A set removed or replaced by someone else between two calls is looked at
// again; one that keeps changing under us fails like a set that cannot be had.
constexpr int kSetAttempts = 8;
// How long the wait goes on before it names whoever holds the lock.
constexpr time_t kWaitBeforeNaming = 10;

int SemStep(int semid, short delta) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = semop(semid, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

timespec MonotonicNow() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Takes the lock (-1 with undo), waiting as long as it takes. A wait that
// lasts says once which process operated the semaphore last (its holder, as a
// rule), so an update that stands still can be told from one that hangs.
int TakeSemaphore(int semid) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    timespec deadline = MonotonicNow();
    deadline.tv_sec += kWaitBeforeNaming;
    for (;;) {
        const timespec now = MonotonicNow();
        timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) break;
        if (semtimedop(semid, &op, 1, &left) == 0) return 0;
        if (errno == EAGAIN) break;  // the time ran out
        if (errno != EINTR) return -1;
    }
    KLOG(LOG_ERR, "%s(%d): waited %d s for the boot lock, last taken by pid %d", static_cast<int>(kWaitBeforeNaming),
         semctl(semid, 0, GETPID));
    return SemStep(semid, -1);
}

// The set under the key when it is root's, narrowed to root alone; a set of
// another user is removed (its holder's claim goes with it) and -1 is
// returned with ENOENT, so that the caller makes it afresh.
int OpenRootSet() {
    const int id = semget(kBootSemKey, 1, 0);
    if (id < 0) return -1;
    struct semid_ds ds {};
    semun arg{};
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) {
        if (errno == EIDRM || errno == EINVAL) errno = ENOENT;
        return -1;
    }
    if (ds.sem_perm.uid != 0 || ds.sem_perm.cuid != 0) {
        if (semctl(id, 0, IPC_RMID) != 0 && errno != EIDRM && errno != EINVAL) return -1;
        KLOG(LOG_ERR, "%s(%d): the boot lock set of uid %u (created by uid %u) removed, made afresh",
             static_cast<unsigned>(ds.sem_perm.uid), static_cast<unsigned>(ds.sem_perm.cuid));
        errno = ENOENT;
        return -1;
    }
    if ((ds.sem_perm.mode & 0777) != kLockMode) {
        const unsigned wide = ds.sem_perm.mode & 0777;
        ds.sem_perm.mode = static_cast<unsigned short>((ds.sem_perm.mode & ~0777) | kLockMode);
        if (semctl(id, 0, IPC_SET, arg) != 0) return -1;
        KLOG(LOG_ERR, "%s(%d): the boot lock set's permissions %04o narrowed to %04o", wide, kLockMode);
    }
    return id;
}

// One byte to the install-flag file, opened for this write only.
bool WriteInstallFlag(const char* value, const char* failure) {
    UniqueFd fd(open(kInstallFlagFile, O_RDWR | O_CLOEXEC));
    if (!fd) {
        KLOG(LOG_ERR, "%s(%d): failed to open %s", kInstallFlagFile);
        return false;
    }
    if (VLIBCProcWrite(fd.get(), value, 1) != 1) {
        KLOG(LOG_ERR, failure, kInstallFlagFile);
        return false;
    }
    return true;
}

// mount(2) follows a link at the mount point, and a directory that another
// user may write can be swapped under us, or hold a planted raise record: only
// a directory of root that nobody else may write is used. Anything else there
// is removed and the directory is made afresh.
bool MountPointReady(const char* mountPoint) {
    switch (ClearUnlessRootDirectory(mountPoint)) {
        case RootDirectory::kReady:
            return true;
        case RootDirectory::kFailed:
            KLOG(LOG_ERR, "%s(%d): failed to remove %s", mountPoint);
            return false;
        case RootDirectory::kCleared:
            KLOG(LOG_ERR, "%s(%d): %s is not a directory of root, made afresh", mountPoint);
            break;
        case RootDirectory::kAbsent:
            break;
    }
    if (VLIBCProcExeclDetached("/bin/mkdir", "-p", "--", mountPoint) != 0) {
        KLOG(LOG_ERR, "%s(%d): failed to mkdir.");
        return false;
    }
    // Something planted between the removal and the mkdir.
    if (ClearUnlessRootDirectory(mountPoint) != RootDirectory::kReady) {
        KLOG(LOG_ERR, "%s(%d): %s is not a directory of root", mountPoint);
        return false;
    }
    return true;
}

// The install-flag counter has no undo: a holder killed between its raise and
// its lowering leaves the counter saying an update runs until the next boot.
// So the raise is recorded by a file in the mount point's own directory (root's
// alone, hidden while a partition is mounted over it), made right after the
// raise and removed right before the lowering. The next holder finds the record
// of a holder that died and takes its raise back. A kill between a counter
// write and the record's step leaves one raise unrecorded; the other order
// would take back a raise that never happened, which is worse.
std::string RaiseRecordPath(const char* mountPoint) { return std::string(mountPoint) + "/.install_flag_raised"; }

void RecordRaise(const char* mountPoint) {
    UniqueFd fd(open(RaiseRecordPath(mountPoint).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) KLOG(LOG_ERR, "%s(%d): failed to record the raise of %s (errno:%d)", kInstallFlagFile, errno);
}

void ForgetRaise(const char* mountPoint) { unlink(RaiseRecordPath(mountPoint).c_str()); }

// Called with the lock held, so nobody else has a partition mounted here: a
// file system still mounted was left by a holder that died (the semaphore's
// undo freed the lock, nothing freed the mount). Stacked mounts go one by one.
void UnmountStale(const char* mountPoint) {
    constexpr int kMaxStacked = 8;
    for (int i = 0; i < kMaxStacked && umount2(mountPoint, UMOUNT_NOFOLLOW) == 0; ++i) {
        KLOG(LOG_ERR, "%s(%d): unmounted a stale file system at %s", mountPoint);
    }
}

// Once the mount point is known to be root's alone: a raise record there was
// left by a holder that died with the counter raised.
void TakeBackDeadRaise(const char* mountPoint) {
    const std::string record = RaiseRecordPath(mountPoint);
    if (!PathPresent(record.c_str())) return;
    KLOG(LOG_ERR, "%s(%d): a holder that died left %s raised, lowered", kInstallFlagFile);
    unlink(record.c_str());
    WriteInstallFlag("0", "%s(%d): failed to dec refcnt on %s");
}

}  // namespace

int KESTBootSemGet(int* semid) {
    for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
        int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | kLockMode);
        if (id >= 0) {
            semun arg{};
            arg.val = 1;
            if (semctl(id, 0, SETVAL, arg) != 0) return 0;
            *semid = id;
            return 1;
        }
        if (errno != EEXIST) return 0;
        // Another root process made it: its value is theirs, never reset it.
        id = OpenRootSet();
        if (id >= 0) {
            *semid = id;
            return 1;
        }
        if (errno != ENOENT) return 0;
    }
    return 0;
}

namespace {

// The lock half of KESTBootSemWait.
bool TakeLock(int* semid) {
    if (!KESTBootSemGet(semid)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return false;
    }
    if (TakeSemaphore(*semid) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", *semid, errno);
        syslog(LOG_ERR, "Wait fail");
        return false;
    }
    return true;
}

}  // namespace

int KESTBootSemWait() {
    int semid = -1;
    if (!TakeLock(&semid)) return 0;
    if (!WriteInstallFlag("1", "%s(%d): failed to inc refcnt on %s")) {
        SemStep(semid, 1);
        return 0;
    }
    return 1;
}

int KESTBootSemSignal() {
    const bool counted = WriteInstallFlag("0", "%s(%d): failed to dec refcnt on %s");
    int semid = -1;
    bool released = false;
    if (!KESTBootSemGet(&semid)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
    } else if (SemStep(semid, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
    } else {
        released = true;
    }
    if (!released) syslog(LOG_ERR, "Signal fail");
    return counted ? 1 : 0;
}

namespace {

int MountOnReadyPoint(const char* device, const char* mountPoint) {
    if (mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    const int err = errno;
    if (err == EBUSY) return -1;
    KLOG(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", device, mountPoint, err);
    return -1;
}

}  // namespace

int KESTBootMountDevice(const char* device, const char* mountPoint) {
    if (!MountPointReady(mountPoint)) return -1;
    return MountOnReadyPoint(device, mountPoint);
}

int KESTBootPartitionAccess(const char* device, int mode) {
    if (device == nullptr) device = kBootDevice;
    if (mode == 1) {
        // Without the lock the partition is not mounted: mounting anyway and
        // signalling later would raise the semaphore above 1. The counter is
        // raised only once the mount point is ready, right before the mount,
        // so that a holder killed while preparing it leaves nothing raised.
        int semid = -1;
        if (!TakeLock(&semid)) return -1;
        UnmountStale(kBootMountPoint);
        if (!MountPointReady(kBootMountPoint)) {
            SemStep(semid, 1);
            return -1;
        }
        TakeBackDeadRaise(kBootMountPoint);
        if (!WriteInstallFlag("1", "%s(%d): failed to inc refcnt on %s")) {
            SemStep(semid, 1);
            return -1;
        }
        RecordRaise(kBootMountPoint);
        if (MountOnReadyPoint(device, kBootMountPoint) != 0) {
            ForgetRaise(kBootMountPoint);
            KESTBootSemSignal();
            return -1;
        }
        return 0;
    }
    // A mount left behind would be taken by the next holder for that of a
    // dead one: detach a busy one instead.
    if (umount(kBootMountPoint) != 0 && errno == EBUSY) umount2(kBootMountPoint, MNT_DETACH);
    ForgetRaise(kBootMountPoint);
    KESTBootSemSignal();
    return 0;
}

int KESTBootUnlock() { return KESTBootPartitionAccess(kBootDevice, 1); }
int KESTBootLock() { return KESTBootPartitionAccess(kBootDevice, 0); }
int KESTFactoryUnlock() { return KESTBootPartitionAccess(kFactoryDevice, 1); }
int KESTFactoryLock() { return KESTBootPartitionAccess(kFactoryDevice, 0); }
