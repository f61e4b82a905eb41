#include "updater/flash/boot_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "boot/boot.h"
#include "disk/disk.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/flash/boot_file.h"
#include "updater/runtime/settings.h"
#include "updater/checks/version_info.h"
#include "updater/runtime/shell.h"
#include "updater/runtime/root_mount.h"

KEST_LOG_TAG("updater");

namespace {

// The temporary lists get a unique suffix (see ScratchList).
constexpr char kInstallListPrefix[] = "/tmp/checksum.kest.tmp";
constexpr char kRecoveryListPrefix[] = "/tmp/checksum.kest.recover";

// The recovery copy's table of system patch file names: 32 names of 63 characters.
constexpr size_t kRecoveryNameTableSize = 2048;

// cp of the recovery copy: nice 0, own session, PATH only, lock files let go,
// standard streams on /dev/null; it stays in the patch directory.
constexpr uint32_t kRecoveryCopyForkFlags = PROC_FORK_RESET_NICE | PROC_FORK_NEW_SESSION | PROC_FORK_PATH_ONLY_ENV |
                                            PROC_FORK_DROP_LOCKS | PROC_FORK_NULL_STDIO;

std::string BootPath(const char* file) { return std::string(kBootMountPoint) + "/" + file; }

std::string BackupFolderPath() { return std::string(UPDTSettings().volumePath.view()) + "/" + kBootBackupFolder; }

std::string BackupCopyPath(const char* name) { return BackupFolderPath() + "/" + name; }

const char* PatchDir() {
    const RunSettings& settings = UPDTSettings();
    return settings.patchDir.empty() ? "." : settings.patchDir.c_str();
}

// The raw wait status of a shell command line, as the install and restore
// lines report it.
int ShellWaitStatus(const ShellCommand& command) { return RunShellCommand(command).WaitStatus(); }

// The backup folder on the volume holds what a rollback writes back onto the
// boot partition, so only a folder of root that nobody else can write is used:
// a link, a file, or a folder another user owns or may write (where copies
// could be swapped for links) is removed and the folder made afresh, 0700.
bool BackupFolderReady(const std::string& folder) {
    switch (ClearUnlessRootDirectory(folder.c_str())) {
        case RootDirectory::kReady:
            return true;
        case RootDirectory::kFailed:
            return false;
        case RootDirectory::kCleared:
            KLOG(LOG_ERR, "%s:%d %s is not a folder of root, made afresh", folder.c_str());
            break;
        case RootDirectory::kAbsent:
            break;
    }
    // The volume itself is never made: a volume path that is not there is a
    // volume not mounted, and the only copies of the old images would land on
    // the root file system (and be lost with it).
    return mkdir(folder.c_str(), 0700) == 0 && chmod(folder.c_str(), 0700) == 0;
}

// These files travel in the patch but must not stay on the boot partition;
// hda1.tgz stays only where the system boots from eMMC.
bool IsRemovalRow(const BootImage& row) {
    return strcmp(row.file, "updater") == 0 || strcmp(row.file, "VERSION") == 0 ||
           (strcmp(row.file, "hda1.tgz") == 0 && !UPDTSettings().emmcBoot);
}

// Creates the scratch list; a failure is logged.
bool CreateList(ScratchList& list) {
    if (list.Create()) return true;
    KLOG(LOG_ERR, "%s:%d fail to create %s, errno = %d", list.path(), errno);
    return false;
}

// Copies the named files into `folder` and collects their lines of the
// patch's checksum list into the folder's list.
bool CopyWithChecksumLines(const char (*names)[kSystemPatchNameSize], int count, const std::string& folder) {
    ScratchList list(kRecoveryListPrefix);
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        // "--" and "-e": a file whose name starts with "-" is a name, not an option.
        if (VLIBCProcExecl("/bin/cp", kRecoveryCopyForkFlags, "-f", "--", name, folder.c_str(), nullptr) != 0) {
            KLOG(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", name, folder.c_str());
            return false;
        }
        if (!list.created() && !CreateList(list)) return false;
        // A name no list can carry has no line, as grep would find; one with a
        // newline would even be split by grep into two patterns that match.
        const int status = !ChecksumNameValid(name)
                               ? 1
                               : UPDTShellStatus(Cmd("/bin/grep -i -e %s %s >> %s", name, kChecksumListName,
                                                     list.path()));
        if (status != 0) {
            KLOG(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", name, status);
            return false;
        }
    }
    // With no files there is no list, and a recovery copy without one is no copy.
    const std::string target = folder + "/" + kChecksumListName;
    if (!list.created() ||
        VLIBCProcExecl("/bin/cp", kRecoveryCopyForkFlags, "-af", list.path(), target.c_str(), nullptr) != 0) {
        KLOG(LOG_ERR, "%s:%d failed to update recover patch checksum");
        return false;
    }
    return true;
}

// True when the recovery copy was made; every failure is logged.
bool MakeRecoveryCopy() {
    // Unmounted on every path, also when it was never mounted.
    RootUnmountAtExit unmount;
    char names[kRecoveryNameTableSize / kSystemPatchNameSize][kSystemPatchNameSize] = {};
    int count = 0;
    if (SystemPatchFileGet(".", names, sizeof names, &count) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to get system patch file names");
        return false;
    }

    char device[32] = {};
    if (DiskSysDevicePathGet(device, sizeof device) != 0 || MountRootPartition(device) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to mount root partition at %s", kRootMountPoint);
        return false;
    }

    struct statfs fs {};
    if (statfs(kRootMountPoint, &fs) != 0) {
        KLOG(LOG_ERR, "%s:%d failed to statfs %s", kRootMountPoint);
        KLOG(LOG_ERR, "%s:%d not enough space for backup kest image.");
        return false;
    }
    // Only a warning: the copy itself tells whether the files fit.
    int64_t room = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            KLOG(LOG_ERR, "%s:%d can't stat file %s", names[i]);
            break;
        }
        room -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (room < 0) KLOG(LOG_ERR, "%s:%d not enough space.");

    const std::string folder = std::string(kRootMountPoint) + kRecoveryFolder;
    int status = UPDTShellStatus(Cmd("/bin/rm -rf %s", folder));
    if (status != 0) {
        KLOG(LOG_ERR, "%s:%d fail to clear kest boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), status);
    }
    status = UPDTShellStatus(Cmd("/bin/mkdir -p -m 0755 %s", folder));
    if (status != 0) {
        KLOG(LOG_ERR, "%s:%d fail to create kest boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), status);
        KLOG(LOG_ERR, "%s:%d fail to make kest boot folder (%s).", folder.c_str());
        return false;
    }

    if (!CopyWithChecksumLines(names, count, folder)) {
        KLOG(LOG_ERR, "%s:%d fail to back up image to %s", folder.c_str());
        return false;
    }
    KLOG(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", folder.c_str());
    return true;
}

}  // namespace

int KESTBootInitPatch(std::span<BootImage> table) {
    for (BootImage& row : table) {
        struct stat st {};
        const int examined = lstat(row.file, &st);
        if (examined != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            row.present = false;
            if (row.required) {
                KLOG(LOG_ERR, "%s:%d Lake of %s for upgrade", row.file);
                return -1;
            }
            const std::string onPartition = BootPath(row.file);
            if (stat(onPartition.c_str(), &st) != 0 && errno != ENOENT) {
                KLOG(LOG_ERR, "%s:%d Failed to stat file %s", onPartition.c_str());
                return -1;
            }
            continue;
        }
        if (examined != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
            return -1;
        }
        // cp and grep later read it with the partition mounted and the lock
        // held: a FIFO or a link to a device would block them for ever.
        if (!S_ISREG(st.st_mode)) {
            KLOG(LOG_ERR, "%s:%d %s is not a regular file", row.file);
            return -1;
        }
        row.present = true;
    }
    return 0;
}

int PatchImagesRegular(std::span<const BootImage> table) {
    for (const BootImage& row : table) {
        struct stat st {};
        if (lstat(row.file, &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            KLOG(LOG_ERR, "%s:%d %s is not a regular file", row.file);
            return -1;
        }
    }
    return 0;
}

int InstallBootImages(std::span<const BootImage> table, bool smallUpdate) {
    // Both records must be readable before anything is written; their content
    // is not needed here.
    SysVersionInfo sys{};
    PatchVersionInfo patch{};
    int code = 0;
    if (GetSysVersionInfo("/", &sys, &code) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get sys (/) info");
        return code != 0 ? code : -1;
    }
    if (GetPatchVersionInfo(PatchDir(), &patch, &code) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get patch (%s) info", PatchDir());
        return code != 0 ? code : -1;
    }

    ScratchList list(kInstallListPrefix);
    if (!smallUpdate && !CreateList(list)) return -1;

    for (const BootImage& row : table) {
        if (!row.present || strcmp(row.name, kChecksumListName) == 0) continue;
        const bool removal = IsRemovalRow(row);
        if (!removal && !smallUpdate) {
            // The row's name is a case-insensitive pattern: every line of the
            // patch's list that contains it is taken. A row whose file is
            // spelt otherwise ("vender") also takes the lines naming its file.
            const ShellCommand grep =
                strcmp(row.name, row.file) == 0
                    ? Cmd("/bin/grep -i %s %s >> %s", row.name, kChecksumListName, list.path())
                    : Cmd("/bin/grep -i -e %s -e %s %s >> %s", row.name, row.file, kChecksumListName, list.path());
            if (UPDTShellStatus(grep) != 0) {
                KLOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", grep.c_str());
                return -1;
            }
            KLOG(LOG_ERR, "%s:%d checksum generated by [%s]", grep.c_str());
        }
        int status;
        if (removal) {
            KLOG(LOG_ERR, "%s:%d file [%s/%s] is being removed", kBootMountPoint, row.file);
            EmptyBeforeRemoval(BootPath(row.file).c_str());
            status = ShellWaitStatus(Cmd("/bin/rm -f %s/%s", kBootMountPoint, row.file));
        } else {
            KLOG(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", row.file, kBootMountPoint);
            status = ShellWaitStatus(Cmd("/bin/cp -f %s %s", row.file, kBootMountPoint));
        }
        if (status != 0) {
            KLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        KLOG(LOG_ERR, "%s:%d file [%s/%s] process done.", kBootMountPoint, row.file);
    }

    if (!smallUpdate) {
        const ShellCommand copy = Cmd("/bin/cp -f %s %s", list.path(), BootPath(kChecksumListName));
        const int ret = UPDTExecute(copy);
        if (ret < 0) {
            KLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", copy.c_str(), ret);
            return -1;
        }
        KLOG(LOG_ERR, "%s:%d checksum file updated by [%s]", copy.c_str());
    }

    const ShellCommand sync = Cmd("/bin/sync");
    const int status = ShellWaitStatus(sync);
    if (status != 0) {
        KLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", sync.c_str(), status);
        return -1;
    }
    return 0;
}

namespace {

// The backup folder as it stands, for reading, without making it: only a
// folder of root that nobody else may write holds copies this process made. A
// link or another user's folder under its name (the volume's root is open to
// share users) is no backup.
UniqueFd OpenBackupFolder() {
    UniqueFd folder(open(BackupFolderPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || fstat(folder.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return folder;
}

// The backup folder, made when needed and held open from its check on. The
// volume's root is open to share users: the folder can be renamed away and a
// link put under its name at any moment, so nothing is written into it by
// name. Copies are made by commands started inside the held folder, the
// record through its descriptor. The folder opened is checked again: what was
// checked by name may have been swapped before the opening.
UniqueFd HoldBackupFolder() {
    if (!BackupFolderReady(BackupFolderPath())) return {};
    return OpenBackupFolder();
}

// Written into the backup folder once every copy of a backup is on disk: one
// row name a line, the rows that backup took care of, and a line naming the
// partition's checksum list the backup was taken with. The folder outlives
// only a run that did not finish (success and rollback remove it), so a
// finished backup found at the start holds the images the partition had
// before that run began writing.
constexpr char kBackupFinishedMarker[] = ".finished";
constexpr char kBackupRecordTemp[] = ".finished.new";
constexpr off_t kBackupMarkerMaxSize = 4096;
// "# set <CRC> <size>" of the list as cksum counts it, or "# set none" for a
// partition without one. A record without the line (or whose list could not
// be read) names no set.
constexpr char kRecordSetPrefix[] = "# set ";

struct BackupRecord {
    std::set<std::string> rows;
    std::optional<std::string> set;
};

// The partition's checksum list as the record names it; nothing when it
// cannot be read.
std::optional<std::string> PartitionSetName() {
    UniqueFd list(open(BootPath(kChecksumListName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!list) return errno == ENOENT ? std::optional<std::string>("none") : std::nullopt;
    struct stat st {};
    uint32_t crc = 0;
    int64_t size = 0;
    if (fstat(list.get(), &st) != 0 || !S_ISREG(st.st_mode) || ChecksumCrcFd(list.get(), &crc, &size) != 0)
        return std::nullopt;
    return std::to_string(crc) + " " + std::to_string(size);
}

// The record of a finished backup in the held folder; nothing when there is
// none (or what stands under the record's name is not a plain small file).
std::optional<BackupRecord> FinishedBackupRecord(int folder) {
    UniqueFd fd(openat(folder, kBackupFinishedMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kBackupMarkerMaxSize)
        return std::nullopt;
    UniqueFile in(fdopen(fd.get(), "r"));
    if (!in) return std::nullopt;
    fd.release();
    BackupRecord record;
    char line[256];
    while (fgets(line, sizeof line, in.get()) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, kRecordSetPrefix, sizeof kRecordSetPrefix - 1) == 0)
            record.set = line + sizeof kRecordSetPrefix - 1;
        else if (line[0] != '\0')
            record.rows.insert(line);
    }
    return record;
}

// The same, for the folder under its name.
std::optional<BackupRecord> FinishedBackupRecord() {
    const UniqueFd folder = OpenBackupFolder();
    if (!folder) return std::nullopt;
    return FinishedBackupRecord(folder.get());
}

// A finished backup found at the start is kept while the partition may be a
// mix its run left. The install writes the partition's list last: a partition
// whose list is no longer the one the backup was taken with, and whose files
// verify against it, holds a whole set of its own. That set is what this run's
// rollback must put back; the backup's older set would replace it.
bool BackupStale(const BackupRecord& record) {
    const std::optional<std::string> set = PartitionSetName();
    const bool listReplaced = !record.set || !set || *record.set != *set;
    return listReplaced && VerifyChecksumList(kBootMountPoint) == 0;
}

// Makes the copies durable, then records the backup as finished, in the held
// folder only.
bool MarkBackupFinished(int folder, const BackupRecord& record) {
    if (syncfs(folder) != 0) return false;
    std::string text;
    for (const std::string& row : record.rows) text += row + "\n";
    if (record.set) text += kRecordSetPrefix + *record.set + "\n";
    if (unlinkat(folder, kBackupRecordTemp, 0) != 0 && errno != ENOENT) return false;
    UniqueFd out(openat(folder, kBackupRecordTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    const bool written = VLIBCProcWrite(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fsync(out.get()) == 0 && close(out.release()) == 0;
    if (!written || renameat(folder, kBackupRecordTemp, folder, kBackupFinishedMarker) != 0) {
        unlinkat(folder, kBackupRecordTemp, 0);
        return false;
    }
    return fsync(folder) == 0;
}

}  // namespace

int BackupBootImages(std::span<const BootImage> table) {
    UniqueFd folder = HoldBackupFolder();
    std::optional<BackupRecord> kept = folder ? FinishedBackupRecord(folder.get()) : std::nullopt;
    if (kept && BackupStale(*kept)) {
        KLOG(LOG_ERR, "%s:%d %s holds the images of an update that did not finish, but the boot partition holds a "
                      "whole set: taken afresh", kBootBackupFolder);
        kept.reset();
        folder.reset();
        if (RemoveBootImageBackup() != 0) return -1;
        folder = HoldBackupFolder();
    }
    if (!folder) {
        KLOG(LOG_ERR, "%s:%d fail to create %s.", kBootBackupFolder);
        return -1;
    }
    if (kept) KLOG(LOG_ERR, "%s:%d %s holds the images of an update that did not finish: kept", kBootBackupFolder);
    // A fresh backup that fails leaves only cut copies: they go. A kept one stays whatever happens.
    auto fail = [&kept]() {
        if (!kept) RemoveBootImageBackup();
        return -1;
    };
    // A kept backup still holds the set its record names; a fresh one the partition's as it is now.
    BackupRecord record = kept ? *kept : BackupRecord{{}, PartitionSetName()};
    for (const BootImage& row : table) {
        if (!row.present) continue;
        // The earlier run's copy (or its knowing there was none) is of the partition before it wrote.
        if (!record.rows.insert(row.name).second) continue;
        // The copy is taken of the file the install replaces (the partition's
        // "vender" for the "vendor" row) and named by the row's name.
        struct stat st {};
        if (lstat(BootPath(row.file).c_str(), &st) != 0) {
            // Only a file that is surely not there is recorded as absent: the
            // restore deletes what the update puts in its place.
            if (errno != ENOENT) {
                KLOG(LOG_ERR, "%s:%d fail to backup images. %s/%s [%m]", kBootMountPoint, row.file);
                return fail();
            }
            // Nothing to keep, so a restore deletes the file the update adds. A
            // copy left by an earlier run would bring back an image that was
            // not there before.
            if (unlinkat(folder.get(), row.name, 0) != 0 && errno != ENOENT) {
                KLOG(LOG_ERR, "%s:%d fail to remove %s [%d]", BackupCopyPath(row.name).c_str(), errno);
                return fail();
            }
            continue;
        }
        // A file that is there but cannot be kept would be deleted by a
        // restore: stop before anything is written. The copy is made inside
        // the held folder.
        const ShellCommand copy = Cmd("/bin/cp -f -- %s/%s %s", kBootMountPoint, row.file, row.name);
        if (UPDTShellStatus(copy, ShellChild::kDiesWithUpdater, folder.get()) != 0) {
            KLOG(LOG_ERR, "%s:%d fail to backup images. %s", copy.c_str());
            return fail();
        }
    }
    if ((!kept || record.rows != kept->rows) && !MarkBackupFinished(folder.get(), record)) {
        KLOG(LOG_ERR, "%s:%d fail to backup images. %s", BackupCopyPath(kBackupFinishedMarker).c_str());
        return fail();
    }
    return 0;
}

int RestoreBootImages(std::span<const BootImage> table) {
    // The copies are read from the folder held open, by commands started
    // inside it: a folder swapped for a link after the backup (someone with a
    // share, and copies of their own) must not reach the boot partition.
    const UniqueFd folder = OpenBackupFolder();
    // A missing copy means "the partition did not hold it" only for a row the
    // finished backup records. Without that (the volume gone or unreadable, a
    // backup cut short) deleting would take the image and leave none.
    const std::optional<BackupRecord> covered =
        folder ? FinishedBackupRecord(folder.get()) : std::optional<BackupRecord>();
    bool failed = false;
    for (const BootImage& row : table) {
        if (!row.present) {
            KLOG(LOG_ERR, "%s:%d Skip restoring [%s]", row.name);
            continue;
        }
        KLOG(LOG_ERR, "%s:%d Restoring [%s]", row.name);
        const std::string backup = BackupCopyPath(row.name);
        const std::string target = BootPath(row.file);
        int result;
        struct stat st {};
        const bool copyThere = folder && fstatat(folder.get(), row.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        const int copyErrno = folder ? errno : ENOTDIR;
        if (copyThere && !S_ISREG(st.st_mode)) {
            // Only a copy this process made goes onto the partition.
            result = -1;
            KLOG(LOG_ERR, "%s:%d %s is not a regular file", backup.c_str());
        } else if (copyThere) {
            result = RunShellCommand(Cmd("/bin/cp -f -- %s %s", row.name, target), ShellChild::kDiesWithUpdater,
                                     folder.get())
                         .WaitStatus();
            KLOG(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), result);
        } else if (copyErrno == ENOENT && covered && covered->rows.count(row.name) != 0) {
            // The partition did not hold it before; already gone is as good.
            result = unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
            KLOG(LOG_ERR, "%s:%d Removing file [%s], result[%d]", target.c_str(), result);
        } else {
            result = -1;
            errno = copyErrno;
            KLOG(LOG_ERR, "%s:%d no backup of [%s] to restore, %s left as it is [%m]", row.name, target.c_str());
        }
        if (result != 0) {
            KLOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from kestboot", row.name);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

int RollbackBootImages(std::span<const BootImage> table) {
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d fail to rollback flash (mount)");
        return -1;
    }
    int ret = 0;
    if (RestoreBootImages(table) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
        ret = 1;
    }
    if (boot.Release() != 0) KLOG(LOG_ERR, "%s:%d fail to rollback flash (unmount)");
    return ret;
}

bool BootImageBackupFinished() { return FinishedBackupRecord().has_value(); }

int RemoveBootImageBackup() {
    const std::string path = BackupFolderPath();
    // The record goes first: a removal cut short must not leave it vouching
    // for copies already gone. It is removed inside the folder itself, never
    // through a link planted under the folder's name.
    const UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && unlinkat(folder.get(), kBackupFinishedMarker, 0) != 0 && errno != ENOENT)
        KLOG(LOG_ERR, "%s:%d fail to remove %s [%d]", BackupCopyPath(kBackupFinishedMarker).c_str(), errno);
    const int ret = VLIBCProcExeclDetached("/bin/rm", "-rf", "--", path.c_str());
    if (ret != 0) KLOG(LOG_ERR, "%s:%d fail to remove %s [%d]", path.c_str(), ret);
    return ret;
}

int SystemMigrationBackup() {
    if (MakeRecoveryCopy()) return 0;
    if (VLIBCConfSupportDualHead() == 1) {
        KLOG(LOG_ERR, "%s:%d Failed to backup image");
        return kRecoveryCopyFailed;
    }
    return 0;
}
