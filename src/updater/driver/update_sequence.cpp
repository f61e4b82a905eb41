// The update sequence. Each step either goes on or records its failure exit in
// the run (Fail, FailWithRollback) and stops; FailureExit then does
// the rollback, the return to the saved directory and the failure tail, once.
// The boot partition is only ever held by a scope inside a step, so it is
// closed before the failure exit runs.
#include "updater/driver/update_sequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "boot/boot.h"
#include "ccc/ccc.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/flash/bios_update.h"
#include "updater/flash/factory_partition.h"
#include "updater/flash/boot_file.h"
#include "updater/flash/boot_images.h"
#include "updater/checks/space_check.h"
#include "updater/checks/version_gate.h"
#include "updater/staging/staging.h"
#include "updater/runtime/report.h"

KEST_LOG_TAG("updater");

namespace {

constexpr const char kSuccessText[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr int kVerifyAttempts = 5;
constexpr unsigned kVerifyPauseSeconds = 5;

// The directory the run returns to at its end; re-taken at the flash phase.
using SavedDir = std::optional<SavedDirScope>;

// Records the failure exit of a step; the sequence then stops. Always -1.
int Fail(UpdateRun& run, int code, char letter) {
    run.errorCode = code;
    run.stage = letter;
    run.rollback = false;
    return -1;
}

int FailWithRollback(UpdateRun& run, int code, char letter) {
    Fail(run, code, letter);
    run.rollback = true;
    return -1;
}

bool PatchFileExists(const UpdateRun& run, const char* name) {
    struct stat st {};
    const std::string path = std::string(run.settings.patchDir.c_str()) + "/" + name;
    return stat(path.c_str(), &st) == 0;
}

// Steps 1 and 2, and again at the start of the flash phase: hold the current
// directory, then enter the patch directory. The first time (with the
// program's word) the patch directory comes from the program's path; later
// from the absolute path found then. The second time, the first handle is
// closed, not gone back to: the directory held from then on, the one the run
// ends in, is the one current at the flash phase's start.
int EnterPatchDirectory(UpdateRun& run, SavedDir& saved, const char* programWord) {
    if (saved.has_value()) saved->Close();
    saved.reset();
    saved.emplace();
    if (!saved->saved()) {
        const int err = errno;
        saved.reset();
        KLOG(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", err, strerror(err));
        return Fail(run, 1, 'A');
    }
    std::string dir;
    if (programWord == nullptr) {
        dir = run.settings.patchDir.c_str();
    } else {
        // A cut word could name another directory: refuse it instead.
        const std::string word = programWord;
        if (word.size() > 255) {
            KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
            return Fail(run, 3, 'A');
        }
        const std::size_t slash = word.rfind('/');
        dir = slash != std::string::npos ? word.substr(0, slash)
                                         : std::string(run.settings.volumePath.c_str()) + "/upd@te";
    }
    if (chdir(dir.c_str()) != 0) {
        const int err = errno;
        KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(run, 3, 'A');
    }
    char cwd[256];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        const int err = errno;
        KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(run, 3, 'A');
    }
    run.settings.patchDir.assign(cwd);
    return 0;
}

// Step 3: may this package be installed here at all?
int CheckPackage(UpdateRun& run) {
    const RunSettings& settings = run.settings;
    if (settings.smallUpdate) {
        int code = 0;
        if (CheckSmallUpdateUnique(settings.patchDir.c_str(), &code) != 0) return Fail(run, 12, 'A');
        return 0;
    }
    if (settings.groupUpdate) return 0;
    if (const int r = CheckPackageSize(settings.networkInstall ? 1 : 0, &run.patch); r != 0) {
        KLOG(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", r, strerror(errno));
        return Fail(run, r, 'A');
    }
    return 0;
}

// Step 4.
int CheckCluster(UpdateRun& run) {
    if (CccIsRunning() == 0) return 0;
    if (const int error = CccPrepareErrorCode(CccHostUpgradePrepare()); error != 0) {
        KLOG(LOG_ERR, "%s:%d fail to analyze ccc, error = %d", error);
        return Fail(run, error, 'A');
    }
    return 0;
}

// Step 5: the package's own preparation program; its failure does not stop the update.
void RunManutil(const UpdateRun& run) {
    if (!PatchFileExists(run, "updater_manutil")) return;
    KLOG(LOG_ERR, "%s:%d %s exist, execute %s", "updater_manutil", "updater_manutil");
    const std::string path = std::string(run.settings.patchDir.c_str()) + "/updater_manutil";
    if (VLIBCProcExeclDetached(path.c_str(), run.settings.patchDir.c_str(), run.settings.volumePath.c_str()) != 0)
        KLOG(LOG_ERR, "%s:%d Fail to execute %s", path.c_str());
}

// Step 7.9: install, then (unless a small update) verify after a pause with the
// partition closed, up to five times. Returns with the partition still open.
int InstallAndVerify(UpdateRun& run, BootPartitionScope& boot) {
    const RunSettings& settings = run.settings;
    UPDTProgressWrite('P', 40);
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
        if (InstallBootImages(run.images.data(), kBootImageCount, settings.smallUpdate ? 1 : 0) != 0) {
            KLOG(LOG_ERR, "%s:%d failed to install images");
            // The backup goes back at once; if that fails too, it is the only copy left.
            if (!settings.groupUpdate && RestoreBootImages(run.images.data(), kBootImageCount) != 0)
                KLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
            return Fail(run, 16, 'P');
        }
        UPDTProgressWrite('P', 60);
        if (settings.smallUpdate) return 0;

        boot.Release();
        sleep(kVerifyPauseSeconds);
        if (!boot.Reacquire()) {
            // The new images are on the partition unverified: put the old ones back.
            KLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
            run.noFlashRollback = false;
            return FailWithRollback(run, 21, 'P');
        }
        if (KESTBootVerifyPatch(kBootMountPoint) == 0) {
            run.wholeSetVerified = true;
            return 0;
        }

        KLOG(LOG_ERR, "%s:%d failed to verify images, retry %d", attempt);
        if (settings.groupUpdate) return Fail(run, 21, 'P');
        if (attempt == kVerifyAttempts - 1) {
            run.noFlashRollback = false;
            return FailWithRollback(run, 21, 'P');
        }
    }
    return 0;
}

// Steps 7.5 to 7.10: the boot images, with the boot partition held by one scope.
int WriteBootImages(UpdateRun& run) {
    if (KESTRedBootUpdCheckAndApply(run.settings.groupUpdate) != 0) return Fail(run, 19, 'P');

    // What the install reads under the lock is examined before the lock is taken.
    if (PatchImagesRegular(run.images.data(), kBootImageCount) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to initialize patch info");
        return Fail(run, 19, 'P');
    }
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        return Fail(run, 21, 'P');
    }
    UPDTProgressWrite('P', 10);
    if (KESTBootInitPatch(run.images.data(), kBootImageCount) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to initialize patch info");
        return Fail(run, 19, 'P');
    }
    UPDTProgressWrite('P', 30);
    if (!run.settings.groupUpdate) {
        if (BackupBootImages(run.images.data(), kBootImageCount) != 0) {
            // A fresh backup that failed has removed its cut copies; one kept from a run that died stays.
            KLOG(LOG_ERR, "%s:%d failed to backup images");
            return Fail(run, 15, 'P');
        }
        run.backupTaken = true;
    }
    if (InstallAndVerify(run, boot) != 0) return -1;
    UPDTProgressWrite('P', 70);
    if (boot.Release() != 0) KLOG(LOG_ERR, "%s:%d fail to lock boot partition");
    UPDTProgressWrite('P', 80);
    return 0;
}

// Step 7.
int FlashPhase(UpdateRun& run, SavedDir& saved) {
    KLOG(LOG_ERR, "%s:%d ==== Start flash update ====");
    KLOG(LOG_ERR, "%s:%d This is X86 platform");
    for (const char* tool : {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"}) {
        if (RemoveBootPartitionFile(tool) < 0) return Fail(run, 21, 'A');
    }
    run.images = kBootImageTable;
    KLOG(LOG_ERR, "%s:%d The KestBoot partitions exist.");
    if (EnterPatchDirectory(run, saved, nullptr) != 0) return -1;
    UPDTProgressWrite('A', 10);
    UPDTProgressWrite('P', 0);

    if (WriteBootImages(run) != 0) return -1;
    if (UpdateFactoryPartition() != 0) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade factory partition");
        run.noFlashRollback = false;
        return FailWithRollback(run, 21, 'P');
    }
    if (UpdateFactoryPartitionSpecial(run.settings.groupUpdate) != 0) {
        run.noFlashRollback = false;
        return FailWithRollback(run, 21, 'P');
    }
    if (UpdateBios() == -1) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        run.noFlashRollback = false;
        return FailWithRollback(run, 21, 'P');
    }
    UPDTProgressWrite('P', 100);
    KLOG(LOG_ERR, "%s:%d ==== Finish flash update ====");
    run.noFlashRollback = false;
    return 0;
}

// Steps 8 to 12.
int PostActions(UpdateRun& run) {
    const RunSettings& settings = run.settings;
    UPDTProgressWrite('C', 0);
    if (!settings.groupUpdate) {
        if ((run.flags.keepRecoveryCopy || !settings.smallUpdate) && VLIBCConfIsMiniUnit() != 1) {
            // SystemMigrationBackup logs the failure itself.
            if (SystemMigrationBackup() == kRecoveryCopyFailed)
                return FailWithRollback(run, kRecoveryCopyFailed, 'C');
        }
        if (!settings.smallUpdate && UpgradeStaging(settings, run.patch, run.flags.forceDecompress) != 0) {
            StagingCleanup(settings);
            KLOG(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!");
            return FailWithRollback(run, 26, 'C');
        }
    }
    UPDTProgressWrite('C', 100);
    KLOG(LOG_ERR, "%s:%d ==== Finish updater post-action ====");
    PgsqlDump();
    return 0;
}

int FailureTail(const UpdateRun& run) {
    PackageReasonReset();
    char text[64];
    snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", run.errorCode);
    KLOG(LOG_ERR, "%s:%d %s", text);
    UPDTLogWrite(text);
    UPDTProgressWrite(run.stage, -run.errorCode);
    return run.errorCode;
}

// Back to the saved directory (the one taken again at the flash phase); a failure to get there ends the run with 2.
// The exits for a directory that could not be opened have nothing to return to.
void ReturnToSavedDir(UpdateRun& run, SavedDir& saved) {
    if (saved.has_value() && !saved->Return()) run.errorCode = 2;
    saved.reset();
}

// Drops the backup folder at the end of a run, unless it holds a finished
// backup this run did not take: that is the only whole copy of the images of
// a run that died while writing the partition, which a run that neither backed
// up (a group update, a failure before the backup) nor installed and verified
// a whole set (no flash, a small update, a failure before the verification)
// has not put right.
void DropBackup(const UpdateRun& run) {
    if (!run.backupTaken && !run.wholeSetVerified && BootImageBackupFinished()) {
        KLOG(LOG_ERR, "%s:%d %s holds the images of an update that did not finish: kept", kBootBackupFolder);
        return;
    }
    RemoveBootImageBackup();
}

// The one failure exit.
int FailureExit(UpdateRun& run, SavedDir& saved) {
    if (run.rollback) {
        bool backupIntact = true;
        if (!run.noFlashRollback && !run.settings.groupUpdate) {
            const int rolledBack = RollbackBootImages(run.images.data(), kBootImageCount);
            if (rolledBack < 0) {
                ReturnToSavedDir(run, saved);
                return FailureTail(run);
            }
            // After a failed restore the backup holds the only copy of the old images.
            backupIntact = rolledBack == 0;
            StagingCleanup(run.settings);
        }
        if (backupIntact) DropBackup(run);
    }
    ReturnToSavedDir(run, saved);
    return FailureTail(run);
}

// Steps 13 to 15.
int Finish(UpdateRun& run, SavedDir& saved) {
    run.stage = run.flags.finalLetterS ? 'S' : 'R';
    UPDTProgressWrite(run.stage, 0);
    KLOG(LOG_ERR, "%s:%d %s", kSuccessText);
    UPDTLogWrite(kSuccessText);
    DropBackup(run);
    ReturnToSavedDir(run, saved);
    if (run.errorCode != 0) return FailureTail(run);
    UPDTProgressWrite(run.stage, 0);
    return 0;
}

}  // namespace

int UpdateSequence(UpdateRun& run, const char* programWord) {
    // A small update restores no boot images until its flash phase is complete.
    run.noFlashRollback = run.settings.smallUpdate;
    SavedDir saved;
    if (EnterPatchDirectory(run, saved, programWord != nullptr ? programWord : "") != 0)
        return FailureExit(run, saved);
    if (CheckPackage(run) != 0 || CheckCluster(run) != 0) return FailureExit(run, saved);
    RunManutil(run);
    if (PatchFileExists(run, "noflashupdate")) {
        KLOG(LOG_ERR, "%s:%d ==== Skip flash update ====");
        run.noFlashRollback = true;
    } else if (FlashPhase(run, saved) != 0) {
        return FailureExit(run, saved);
    }
    if (PostActions(run) != 0) return FailureExit(run, saved);
    return Finish(run, saved);
}
