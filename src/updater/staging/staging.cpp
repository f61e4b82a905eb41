#include "updater/staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/file/file_replace.h"
#include "lib/list/list.h"
#include "lib/proc/proc.h"
#include "lib/proc/proc_spawn.h"
#include "lib/service/service.h"
#include "checksum/checksum_list.h"
#include "updater/checks/space_rules.h"
#include "updater/runtime/cmd.h"
#include "updater/runtime/shell.h"
#include "updater/runtime/report.h"

KEST_LOG_TAG("updater_staging");

const char kPgDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

namespace {

constexpr const char kInstalledVersionFile[] = "/etc.defaults/VERSION";
constexpr std::size_t kPathMax = 4095;

std::string Join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// Removes whatever sits at `path` on the volume without following it: a
// directory or link planted under a staged name must not receive the new file.
void RemoveStale(const std::string& path) {
    if (!PathPresent(path.c_str())) return;
    if (VLIBCProcExeclDetached("/bin/rm", "-rf", "--", path.c_str()) != 0)
        KLOG(LOG_ERR, "%s:%d remove %s fail [%m]", path.c_str());
}

// Unpacks the archive into a file root makes itself. The name lies on the
// volume root, where anyone with a share may put a link between the removal of
// what was there and the unpacking: the file is created exclusively and never
// through a link, and xz writes to that descriptor, not to the name.
int Decompress(const std::string& source, const std::string& target, int64_t extractKiB) {
    KLOG(LOG_ERR, "%s:%d Decompress hda1.tgz to KestUpgrade.tar");
    // What the system has always run and logged; the redirection is done here.
    const ShellCommand command = Cmd("/usr/bin/xz -cd -- %s > %s", source, target);
    const UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
        KLOG(LOG_ERR, "%s:%d failed to create %s [%m]", target.c_str());
        return -1;
    }
    char xz[] = "xz";
    char decompress[] = "-cd";
    char endOfOptions[] = "--";
    char* const argv[] = {xz, decompress, endOfOptions, const_cast<char*>(source.c_str()), nullptr};
    SpawnOptions options;
    options.prepare = PROC_FORK_NULL_STDIO;
    options.stdoutFd = out.get();
    // xz 5.4 and later unpack a multi-block archive on every core (the same
    // bytes); an older xz ignores the setting. The child's environment only.
    options.setEnv = "XZ_DEFAULTS=-T0";
    Child child = Spawn("/usr/bin/xz", argv, options);
    if (!child.started()) {
        VLIB_ERR_SET(VLIB_ERR_FORK);
        KLOG(LOG_ERR, "%s:%d VLIBCProcFork fail[0x%04X %s:%d]", VLIB_ERR_ARGS);
        return -1;
    }
    const pid_t pid = child.pid();
    for (;;) {
        const std::optional<ChildStatus> ended = child.Poll();
        if (ended && ended->Succeeded()) {
            // The volume's list names this archive next: it must not reach
            // the disk before the archive does, or a power cut leaves the
            // next boot a listed archive that is torn.
            if (fsync(out.get()) != 0) {
                KLOG(LOG_ERR, "%s:%d failed to sync %s [%m]", target.c_str());
                return -1;
            }
            return 0;
        }
        if (ended && (ended->end == ChildStatus::End::kExited || ended->end == ChildStatus::End::kSignaled)) {
            UPDTExecuteFailureLog(command, *ended);
            KLOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", command.c_str());
            return -1;
        }
        if (ended) {
            KLOG(LOG_ERR, "%s:%d failed to wait for %d [%m]", static_cast<int>(pid));
            return -1;
        }
        // The size of the file xz is writing, whatever now stands at its name.
        struct stat st {};
        if (fstat(out.get(), &st) != 0) KLOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", target.c_str());
        UPDTProgressWrite(Stage::kPostActions, StagingProgressValue(st.st_size, extractKiB));
        // What xz wrote so far starts on its way to the disk now, while it
        // goes on: the sync at the end then waits only for the last second.
        sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        // Wakes at once when xz ends, so the last poll adds no idle second.
        child.Pause(1000);
    }
}

int MoveArchive(const char* patchDir, const char* volumePath) {
    KLOG(LOG_ERR, "%s:%d Move hda1.tgz to %s", kStagedTarGz);
    const ShellCommand command = Cmd("/bin/mv -f -T -- %s/hda1.tgz %s/KestUpgrade.tar.gz", patchDir, volumePath);
    if (UPDTExecute(command) != 0) {
        KLOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    return 0;
}

// The volume's checksum list: one line for the staged archive, with the CRC,
// size and bare name that "cksum -o 3" would print when run in its directory.
// The bytes are read from `measured`: the staged file itself, or the package's
// archive before it is moved there unchanged.
int WriteArchiveChecksum(const std::string& measured, const std::string& archive) {
    const std::size_t slash = archive.rfind('/');
    const std::string dir = archive.substr(0, slash);
    const std::string name = archive.substr(slash + 1);
    if (dir.size() > 255 || name.size() > 255) return -1;

    if (!IsRegularFileNoFollow(measured.c_str())) {
        KLOG(LOG_ERR, "%s:%d %s not exists!", measured.c_str());
        return -1;
    }
    ChecksumEntry entry;
    if (ChecksumEntryMake(measured.c_str(), &entry) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to calculate checksum of %s", measured.c_str());
        return -1;
    }
    const std::string line = ChecksumLineFormat(entry, name.c_str());
    const std::string listPath = Join(dir.c_str(), kChecksumListName);
    // A run cut off by a power cut between writing the list beside and
    // renaming it left that copy on the volume root; nothing else writes it.
    RemoveStaleReplacements(listPath.c_str());
    // The list is written beside and renamed into place: whatever someone with
    // a share put at its name (a FIFO that would hold the run, a link or a hard
    // link to another file that root would write through) is replaced, never
    // opened.
    bool written = true;
    const int replaced = ReplaceFileAtomically(listPath.c_str(), [&](const ReplacementFile& file) {
        // A list cut short would make the next boot refuse a good archive.
        written = !line.empty() && fchmod(fileno(file.stream), 0644) == 0 &&
                  fwrite(line.data(), 1, line.size(), file.stream) == line.size();
        return written;
    });
    if (replaced != 0) {
        if (written) KLOG(LOG_ERR, "%s:%d Failed to open file %s", listPath.c_str());
        else KLOG(LOG_ERR, "%s:%d writing unequal bytes to file");
        return -1;
    }
    KLOG(LOG_ERR, "%s:%d checksum of %s is written", archive.c_str());
    return 0;
}

int StageArchive(const RunSettings& settings, const PatchVersionInfo& patch, bool forceDecompress) {
    const char* patchDir = settings.patchDir.c_str();
    const char* volumePath = settings.volumePath.c_str();
    const std::string source = Join(patchDir, "hda1.tgz");
    const std::string tar = Join(volumePath, kStagedTar);
    const std::string tarGz = Join(volumePath, kStagedTarGz);
    if (source.size() > kPathMax || tar.size() > kPathMax) return -1;

    // The flash phase refuses a planted archive before the lock; a package
    // without flash gets here unexamined. xz would block on a FIFO and read
    // through a link as root.
    if (!IsRegularFileNoFollow(source.c_str())) {
        KLOG(LOG_ERR, "%s:%d %s is not a regular file", source.c_str());
        return -1;
    }
    // Either form left by an earlier run would reach the next boot beside the new one.
    RemoveStale(tar);
    RemoveStale(tarGz);
    const auto checksumWritten = [volumePath](const std::string& measured, const std::string& archive) {
        if (WriteArchiveChecksum(measured, archive) == 0) return true;
        KLOG(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", archive.c_str(), volumePath);
        return false;
    };
    if (forceDecompress || StagingShouldUnpack(volumePath, patch)) {
        if (Decompress(source, tar, patch.extractSize) != 0) return -1;
        return checksumWritten(tar, tar) ? 0 : -1;
    }
    // The line goes first: once the archive has left the package, a run
    // killed before its line was written would leave the next run nothing to
    // stage and the next boot an archive without its line.
    if (!checksumWritten(source, tarGz)) return -1;
    return MoveArchive(patchDir, volumePath);
}

// What the next boot applies as root comes from the package itself: a link
// there could hand it any file or folder of the system, so it is not staged.
// False, silently, when nothing is there.
bool StageableKind(const std::string& path, mode_t kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & S_IFMT) == kind) return true;
    KLOG(LOG_ERR, "%s:%d %s is not a %s, not staged", path.c_str(), kind == S_IFDIR ? "folder" : "regular file");
    return false;
}

// Moves `from` of the package to `to` on the volume when the package holds it, as `kind`.
// Every move takes -T: a link to a folder planted at the volume's name after
// the stale item was removed would otherwise receive the item inside that
// folder, wherever it is.
void MoveIfPresent(const char* patchDir, const char* volumePath, const char* from, const char* to, mode_t kind) {
    if (!StageableKind(Join(patchDir, from), kind)) return;
    // mv would put the new item inside a directory of the same name.
    RemoveStale(Join(volumePath, to));
    if (UPDTExecute(Cmd("/bin/mv -f -T -- %s/%s %s/%s", patchDir, from, volumePath, to)) != 0)
        KLOG(LOG_ERR, "%s:%d mv %s to %s/%s fail.", from, volumePath, to);
}

void MoveFirmwareTool(const char* patchDir, const char* volumePath) {
    const std::string tool = Join(patchDir, kStagedFwTool);
    if (access(tool.c_str(), X_OK) != 0 || !StageableKind(tool, S_IFREG)) return;
    RemoveStale(Join(volumePath, kStagedFwTool));
    const ShellCommand command =
        Cmd("/bin/mv -f -T -- %s/sas_fw_upgrade_tool %s/sas_fw_upgrade_tool", patchDir, volumePath);
    if (UPDTExecute(command) != 0) KLOG(LOG_ERR, "%s:%d %s fail.", command.c_str());
}

void UnlinkStaged(const std::string& path) {
    if (PathPresent(path.c_str()) && unlink(path.c_str()) != 0)
        KLOG(LOG_ERR, "%s:%d unlink %s fail [%m]", path.c_str());
}

// A library list released on every path; operations that grow it take &list.
struct OwnedList {
    SzList* list;
    explicit OwnedList(SzList* allocated) : list(allocated) {}
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    ~OwnedList() {
        if (list != nullptr) VLIBCSzListFree(list);
    }
};

// The script runs as root: nothing planted at its path may be written through.
int CreateDumpScript() {
    if (unlink(kPgDumpScript) != 0 && errno != ENOENT) RemoveStale(kPgDumpScript);
    UniqueFd fd(open(kPgDumpScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return -1;
    const std::size_t length = sizeof kPgDumpScriptText - 1;
    if (VLIBCProcWrite(fd.get(), kPgDumpScriptText, length) != static_cast<ssize_t>(length)) return -1;
    return close(fd.release());
}

}  // namespace

int StagingProgressValue(int64_t bytes, int64_t extractKiB) {
    if (extractKiB <= 0 || bytes <= 0) return 0;
    const int64_t q = std::clamp<int64_t>((bytes / 1024) * 100 / extractKiB, 0, 100);
    return static_cast<int>(0.7 * static_cast<double>(q));
}

int UpgradeStaging(const RunSettings& settings, const PatchVersionInfo& patch, bool forceDecompress) {
    const char* patchDir = settings.patchDir.c_str();
    const char* volumePath = settings.volumePath.c_str();
    if (PathPresent(Join(patchDir, "hda1.tgz").c_str()) && StageArchive(settings, patch, forceDecompress) != 0)
        return -1;
    UPDTProgressWrite(Stage::kPostActions, 70);
    MoveIfPresent(patchDir, volumePath, "packages", kStagedPackages, S_IFDIR);
    MoveIfPresent(patchDir, volumePath, "indexdb.txz", kStagedIndexDb, S_IFREG);
    MoveIfPresent(patchDir, volumePath, "kesthdpack_img.txz", kStagedHdPackImg, S_IFREG);
    MoveFirmwareTool(patchDir, volumePath);
    return 0;
}

void StagingCleanup(const RunSettings& settings) {
    const char* volumePath = settings.volumePath.c_str();
    UnlinkStaged(Join(volumePath, kStagedTar));
    const std::string tarGz = Join(volumePath, kStagedTarGz);
    const std::string original = Join(settings.patchDir.c_str(), "hda1.tgz");
    bool keepTarGz = false;
    if (!settings.patchDir.empty() && IsRegularFileNoFollow(tarGz.c_str()) &&
        !PathPresent(original.c_str())) {
        // Not moved back, it is still the package's only copy: it stays where it is.
        if (UPDTExecute(Cmd("/bin/mv -f -T -- %s %s", tarGz, original)) != 0) {
            KLOG(LOG_ERR, "%s:%d mv %s to %s fail.", tarGz.c_str(), original.c_str());
            keepTarGz = true;
        }
    }
    if (!keepTarGz) UnlinkStaged(tarGz);
    RemoveStale(Join(volumePath, kStagedPackages));
    UnlinkStaged(Join(volumePath, kStagedIndexDb));
    UnlinkStaged(Join(volumePath, kStagedHdPackImg));
    RemoveStale(Join(volumePath, kStagedFwTool));
}

void PgsqlDump() {
    char build[256] = "";
    if (VLIBCFileGetKeyValue(kInstalledVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get build number");
    } else if (strtol(build, nullptr, 10) >= 5874) {
        unlink(kPgDumpScript);
        return;
    } else if (CreateDumpScript() != 0) {
        KLOG(LOG_ERR, "%s:%d failed to create script for upgrading PostgreSQL [%m]");
    } else if (VLIBCFileIsRegular(kPgDumpScript) == 1 &&
               VLIBCProcExeclDetached("/bin/sh", kPgDumpScript) == 0) {
        unlink(kPgDumpScript);
        return;
    } else {
        KLOG(LOG_ERR, "%s:%d failed to dump database[0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
    unlink(kPgDumpScript);
    KLOG(LOG_ERR, "%s:%d Failed to dump pgsql database.");
}

void PackageReasonReset() {
    char build[16] = "";
    if (VLIBCFileGetKeyValue(kInstalledVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get build number [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    if (strcmp(build, "7135") != 0) {
        KLOG(LOG_ERR, "%s:%d No need to reset reason for v.%s ", build);
        return;
    }
    KLOG(LOG_ERR, "%s:%d Start reset reason for v.%s ", build);
    OwnedList services{VLIBCSzListAlloc(1024)};
    OwnedList custom{VLIBCSzListAlloc(1024)};
    if (services.list == nullptr || custom.list == nullptr) {
        KLOG(LOG_ERR, "%s:%d Failed to alloc list [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    if (ServiceEnum(&services.list) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to enum service [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    for (int i = 0; const char* service = VLIBCSzListGet(services.list, i); ++i) {
        if (ServiceIsPackage(service) != 1) continue;
        VLIBCSzListRemoveAll(custom.list);
        if (ServiceCfgConfigInfoGet(service, SERVICE_CFG_INFO_CUSTOM, &custom.list) != 0) {
            KLOG(LOG_ERR, "%s:%d Failed to get info of %s [0x%04X %s:%d]", service, VLIB_ERR_ARGS);
            continue;
        }
        const int at = VLIBCSzListFind(custom.list, "kos-upgrade");
        if (at < 0) continue;
        if (VLIBCSzListRemove(custom.list, at) == nullptr ||
            ServiceCfgConfigInfoSet(service, SERVICE_CFG_INFO_CUSTOM, custom.list) != 0)
            KLOG(LOG_ERR, "%s:%d Failed to reset %s [0x%04X %s:%d]", service, VLIB_ERR_ARGS);
    }
}
