#include "updater/flash/factory_partition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/file/file_replace.h"
#include "lib/proc/proc.h"
#include "updater/flash/bios_update.h"
#include "updater/flash/boot_file.h"
#include "updater/runtime/cmd.h"
#include "updater/checks/version_info.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater");

namespace {

constexpr char kGrubConf[] = "KestBootLoader.conf";
constexpr char kGrubVersionFile[] = "GRUB_VER";
constexpr char kGrubVersionKey[] = "GRUB_VERSION";
constexpr char kChecksumList[] = "checksum.kest";
constexpr char kSpecialUpdateMarker[] = ".update_kestboot1";
constexpr char kEfiBootDir[] = "EFI/boot/";
constexpr char kSystemVersionFile[] = "/etc.defaults/VERSION";

constexpr int kAttempts = 5;
// Installed GRUB versions that stand for "cannot be determined" and "the
// package brings no configuration": neither is ever below a package's version.
constexpr int kGrubVersionUnknown = 9999;
constexpr int kGrubVersionNoConfig = 15025;
// Up to this build the configuration is installed whatever the versions say.
constexpr long kLastBuildAlwaysInstalling = 15024;

// The special update's cp: nice 0, own session, PATH only, lock files let go,
// standard streams on /dev/null; it stays in the patch directory.
constexpr uint32_t kSpecialCopyForkFlags = PROC_FORK_RESET_NICE | PROC_FORK_NEW_SESSION | PROC_FORK_PATH_ONLY_ENV |
                                           PROC_FORK_DROP_LOCKS | PROC_FORK_NULL_STDIO;

bool Exists(const char* path) { return access(path, F_OK) == 0; }

// The package's files are read and copied while the factory partition is held.
// A link, FIFO or directory planted under their names could make a reader
// block with the lock taken or put a link onto the partition ("cp -a" keeps
// it), so such a file is refused before the lock is taken. An absent file
// passes: each step has its own rule for that.
bool RegularOrAbsent(const char* name) {
    struct stat st {};
    if (lstat(name, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode)) return true;
    KLOG(LOG_ERR, "%s:%d %s is not a regular file", name);
    return false;
}

// The copy is made under a hidden name beside the target and renamed over it,
// so a full partition or a failed copy never leaves a truncated bootloader
// file where the bootloader looks.
std::string Beside(const std::string& target, const char* prefix) {
    const std::size_t slash = target.rfind('/');
    return target.substr(0, slash + 1) + prefix + target.substr(slash + 1);
}

std::string TemporaryBeside(const std::string& target) { return Beside(target, ".kestupd-"); }

bool SyncFile(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd && fsync(fd.get()) == 0;
}

bool SyncFolder(const std::string& path) { return SyncFolderOf(path.c_str()) == 0; }

// The hidden name, made empty and on the disk with its entry before the copy
// fills it: whichever of the folder's and the inode's blocks a cut lands, the
// boot's fsck clears what it finds by itself (an entry without its inode, an
// empty inode without its entry); a full inode without an entry it would not.
bool PrepareTemporary(const std::string& temporary) {
    unlink(temporary.c_str());  // a cut run's
    {
        const UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return false;
    }
    return SyncFolder(temporary) && SyncFile(temporary);
}

// Puts the copy in place; on failure the temporary copy goes again. 0 or -1.
//
// The partition is ext2, without a journal, and a power cut may land any of
// the folder's and the inodes' blocks without the others. A plain rename
// could leave the old file's inode still counted as linked but held by no
// folder, which the boot's fsck will not repair on its own. So the new copy
// is on the disk with its entry before the rename, the old file keeps a
// second name while its entry is taken (what a cut leaves is then a link
// count, which fsck repairs by itself), and that name goes only once the
// file behind it is empty. A file system without hard links (vfat) gets
// the plain rename.
int RenameOver(const std::string& temporary, const std::string& target) {
    if (!SyncFile(temporary) || !SyncFolder(temporary)) {
        unlink(temporary.c_str());
        return -1;
    }
    const std::string kept = Beside(target, ".kestold-");
    unlink(kept.c_str());  // a cut run's
    const bool keeping = link(target.c_str(), kept.c_str()) == 0;
    if (keeping) SyncFolder(target);
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        if (keeping) unlink(kept.c_str());
        return -1;
    }
    SyncFolder(target);
    if (keeping) {
        EmptyBeforeRemoval(kept.c_str());
        unlink(kept.c_str());
        SyncFolder(target);
    }
    return 0;
}

// "cp -af" through the shell; the copy's exit status, or -1 when the rename failed.
int ShellCopyOnto(const char* format, const char* source, const std::string& target) {
    const std::string temporary = TemporaryBeside(target);
    if (!PrepareTemporary(temporary)) {
        unlink(temporary.c_str());
        return -1;
    }
    const int status = UPDTShellStatus(Cmd(format, source, temporary));
    if (status != 0) {
        unlink(temporary.c_str());
        return status;
    }
    return RenameOver(temporary, target);
}

// A GRUB version: 1 to 99, or `otherwise`.
int GrubVersionOf(const char* text, int otherwise) {
    const long value = strtol(text, nullptr, 10);
    return value >= 1 && value <= 99 ? static_cast<int>(value) : otherwise;
}

// The installed GRUB version, read from the mounted factory partition; a
// partition without one takes the package's.
int InstalledGrubVersion() {
    const std::string partitionFile = std::string(kBootMountPoint) + "/" + kGrubVersionFile;
    if (!Exists(partitionFile.c_str())) {
        KLOG(LOG_ERR, "%s:%d GRUB version file %s does not exist", partitionFile.c_str());
        if (!Exists(kGrubVersionFile)) {
            KLOG(LOG_ERR, "%s:%d new GRUB version file does not exist");
            return kGrubVersionUnknown;
        }
        ShellCopyOnto("cp -af %s %s", kGrubVersionFile, partitionFile);
    }
    char value[1024] = {};
    if (VLIBCFileGetKeyValue(partitionFile.c_str(), kGrubVersionKey, value, sizeof value, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get old GRUB version");
        return kGrubVersionUnknown;
    }
    return GrubVersionOf(value, kGrubVersionUnknown);
}

// The package's GRUB version, or -1.
int PatchGrubVersion() {
    if (!Exists(kGrubVersionFile)) {
        KLOG(LOG_ERR, "%s:%d GRUB version file does not exist");
        return -1;
    }
    char value[1024] = {};
    if (VLIBCFileGetKeyValue(kGrubVersionFile, kGrubVersionKey, value, sizeof value, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get build number");
        return -1;
    }
    return GrubVersionOf(value, -1);
}

// On the mounted factory partition. 0 or -1.
int InstallGrubConf() {
    // The package's checksum list must name the configuration. The match
    // itself is not needed, so it goes where no planted link can take it.
    const int found = UPDTShellStatus(Cmd("/bin/grep -i %s %s > /dev/null", kGrubConf, kChecksumList));
    if (found != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get checksum of %s, Error[%d]", kGrubConf, found);
        return -1;
    }
    UPDTShellStatus(Cmd("/bin/mkdir -p %s/%s", kBootMountPoint, kEfiBootDir));
    const std::string target = std::string(kBootMountPoint) + "/" + kEfiBootDir + kGrubConf;
    const int copied = ShellCopyOnto("/bin/cp -af %s %s", kGrubConf, target);
    if (copied != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to update GRUB, Error[%d]", copied);
        return -1;
    }
    return 0;
}

struct SpecialCopy {
    const char* source;
    const char* directory;  // under the mount point
};
constexpr SpecialCopy kSpecialCopies[] = {{"rd.gz", ""}, {"zImage", ""}, {"grub.conf", kEfiBootDir}};

// The first source of the special update that is there but no regular file.
const char* PlantedSpecialFile() {
    for (const SpecialCopy& copy : kSpecialCopies) {
        if (!RegularOrAbsent(copy.source)) return copy.source;
    }
    return nullptr;
}

// One attempt of the special update on the mounted factory partition: the
// first failed copy ends it. true when all three are in place.
bool CopySpecialFiles() {
    for (const SpecialCopy& copy : kSpecialCopies) {
        char target[128];
        if (copy.directory[0] == '\0') {
            snprintf(target, sizeof target, "%s/%s", kBootMountPoint, copy.source);
        } else {
            snprintf(target, sizeof target, "%s/%s%s", kBootMountPoint, copy.directory, copy.source);
        }
        const std::string temporary = TemporaryBeside(target);
        bool ok = PrepareTemporary(temporary) && VLIBCProcExecl("/bin/cp", kSpecialCopyForkFlags, "-af", copy.source, temporary.c_str(),
                                 static_cast<char*>(nullptr)) == 0;
        if (ok) {
            ok = RenameOver(temporary, target) == 0;
        } else {
            unlink(temporary.c_str());
        }
        if (!ok) {
            KLOG(LOG_ERR, "%s:%d Failed to update %s on kestboot1", copy.source);
            return false;
        }
    }
    return true;
}

}  // namespace

int UpdateFactoryGrub() {
    int installed = 0;
    if (!Exists(kGrubConf)) {
        KLOG(LOG_ERR, "%s:%d GRUB upgrade needed file %s does not exist", kGrubConf);
        installed = kGrubVersionNoConfig;
    }
    char model[32];
    if (GetHwVersion(model, sizeof model) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get HW version");
        return 0;
    }
    // Only a file that cannot be read stops here. A system whose VERSION has
    // no build number reads as build 0, an old build that always installs.
    char build[1024] = {};
    if (VLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get build number");
        return 0;
    }

    for (const char* name : {kGrubConf, kGrubVersionFile, kChecksumList}) {
        if (!RegularOrAbsent(name)) return -1;
    }

    if (installed == 0) {
        FactoryPartitionScope factory;
        if (!factory.ok()) {
            KLOG(LOG_ERR, "%s:%d Failed to mount factory partition");
            installed = kGrubVersionUnknown;
        } else {
            installed = InstalledGrubVersion();
            if (factory.Release() != 0) KLOG(LOG_ERR, "%s:%d Failed to unlock factory partition");
        }
    }
    const int patch = PatchGrubVersion();
    const long running = strtol(build, nullptr, 10);

    FactoryPartitionScope factory;
    if (!factory.ok()) {
        KLOG(LOG_ERR, "%s:%d Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (running <= kLastBuildAlwaysInstalling || installed < patch) result = InstallGrubConf();
    if (factory.Release() != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to unlock boot partition");
        result = -1;
    }
    return result;
}

int UpdateFactoryPartition() {
    int result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = UpdateFactoryGrub();
        if (result == 0) return 0;
        KLOG(LOG_INFO, "%s:%d failed to update factory partition, retry %d", attempt);
    }
    return result;
}

int UpdateFactoryPartitionSpecial(bool groupUpdate) {
    if (!groupUpdate || !Exists(kSpecialUpdateMarker)) return 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool done = false;
        if (const char* planted = PlantedSpecialFile()) {
            KLOG(LOG_ERR, "%s:%d Failed to update %s on kestboot1", planted);
        } else {
            FactoryPartitionScope factory;
            if (!factory.ok()) {
                KLOG(LOG_ERR, "%s:%d Failed to mount factory partition");
            } else {
                done = CopySpecialFiles();
                if (factory.Release() != 0) KLOG(LOG_ERR, "%s:%d Failed to unlock factory partition");
            }
        }
        if (done) return 0;
        KLOG(LOG_INFO, "%s:%d failed to specially update factory partition, retry %d", attempt);
    }
    KLOG(LOG_ERR, "%s:%d fail to specially upgrade factory partition");
    return -1;
}
