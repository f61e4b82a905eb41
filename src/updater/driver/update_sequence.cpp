// The update sequence. Each step either goes on or records its failure exit in
// the run (Fail) and stops; FailureExit then works out from what the run did
// what to undo, goes back to the saved directory and writes the failure tail, once.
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

// Records the failure exit of a step; the sequence then stops. What the exit
// undoes follows from what the run did, not from the step. Always -1.
int Fail(UpdateRun& run, int code, Stage stage) {
    run.errorCode = code;
    run.stage = stage;
    return -1;
}

bool PatchFileExists(const UpdateRun& run, const char* name) {
    struct stat st {};
    const std::string path = std::string(run.settings.patchDir.c_str()) + "/" + name;
    return stat(path.c_str(), &st) == 0;
}

// At the start, and again at the start of the flash phase: hold the current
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
        return Fail(run, kExitNoStartDirectory, Stage::kChecks);
    }
    std::string dir;
    if (programWord == nullptr) {
        dir = run.settings.patchDir.c_str();
    } else {
        // A cut word could name another directory: refuse it instead.
        const std::string word = programWord;
        if (word.size() > 255) {
            KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
            return Fail(run, kExitPatchDirectory, Stage::kChecks);
        }
        const std::size_t slash = word.rfind('/');
        dir = slash != std::string::npos ? word.substr(0, slash)
                                         : std::string(run.settings.volumePath.c_str()) + "/upd@te";
    }
    if (chdir(dir.c_str()) != 0) {
        const int err = errno;
        KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(run, kExitPatchDirectory, Stage::kChecks);
    }
    char cwd[256];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        const int err = errno;
        KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(run, kExitPatchDirectory, Stage::kChecks);
    }
    run.settings.patchDir.assign(cwd);
    return 0;
}

// May this package be installed here at all?
int CheckPackage(UpdateRun& run) {
    const RunSettings& settings = run.settings;
    if (settings.smallUpdate) {
        int code = 0;
        if (CheckSmallUpdateUnique(settings.patchDir.c_str(), &code) != 0) return Fail(run, kExitSmallUpdateRefused, Stage::kChecks);
        return 0;
    }
    if (settings.groupUpdate) return 0;
    if (const int r = CheckPackageSize(settings, &run.patch); r != 0) {
        KLOG(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", r, strerror(errno));
        return Fail(run, r, Stage::kChecks);
    }
    return 0;
}

// The cluster's own preparation, where the appliance is part of one.
int CheckCluster(UpdateRun& run) {
    if (CccIsRunning() == 0) return 0;
    if (const int error = CccPrepareErrorCode(CccHostUpgradePrepare()); error != 0) {
        KLOG(LOG_ERR, "%s:%d fail to analyze ccc, error = %d", error);
        return Fail(run, error, Stage::kChecks);
    }
    return 0;
}

// The package's own preparation program; its failure does not stop the update.
void RunManutil(const UpdateRun& run) {
    if (!PatchFileExists(run, "updater_manutil")) return;
    KLOG(LOG_ERR, "%s:%d %s exist, execute %s", "updater_manutil", "updater_manutil");
    const std::string path = std::string(run.settings.patchDir.c_str()) + "/updater_manutil";
    if (VLIBCProcExeclDetached(path.c_str(), run.settings.patchDir.c_str(), run.settings.volumePath.c_str()) != 0)
        KLOG(LOG_ERR, "%s:%d Fail to execute %s", path.c_str());
}

// Installs, then (unless a small update) verifies after a pause with the
// partition closed, up to five times. Returns with the partition still open.
// An install that fails puts the backup back at once, while the partition is
// still held; the backup stays, as the only copy if that restore fails.
int InstallAndVerify(UpdateRun& run, BootPartitionScope& boot) {
    const RunSettings& settings = run.settings;
    UPDTProgressWrite(Stage::kFlash, 40);
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
        if (InstallBootImages(run.images, settings.smallUpdate) != 0) {
            KLOG(LOG_ERR, "%s:%d failed to install images");
            if (run.backupTaken && RestoreBootImages(run.images) != 0)
                KLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
            return Fail(run, kExitInstallFailed, Stage::kFlash);
        }
        run.imagesInstalled = true;
        UPDTProgressWrite(Stage::kFlash, 60);
        if (settings.smallUpdate) return 0;

        boot.Release();
        sleep(kVerifyPauseSeconds);
        if (!boot.Reacquire()) {
            // The new images are on the partition unverified: put the old ones back.
            KLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
            return Fail(run, kExitFlashFailed, Stage::kFlash);
        }
        if (KESTBootVerifyPatch(kBootMountPoint) == 0) {
            run.wholeSetVerified = true;
            return 0;
        }

        KLOG(LOG_ERR, "%s:%d failed to verify images, retry %d", attempt);
        // A group update has no backup to go back to: it does not try again.
        if (settings.groupUpdate || attempt == kVerifyAttempts - 1) return Fail(run, kExitFlashFailed, Stage::kFlash);
    }
    return 0;
}

// The bootloader script, then the boot images with the boot partition held by one scope.
int WriteBootImages(UpdateRun& run) {
    if (KESTRedBootUpdCheckAndApply(run.settings.groupUpdate) != 0) return Fail(run, kExitPatchUnfit, Stage::kFlash);

    // What the install reads under the lock is examined before the lock is taken.
    if (PatchImagesRegular(run.images) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to initialize patch info");
        return Fail(run, kExitPatchUnfit, Stage::kFlash);
    }
    BootPartitionScope boot;
    if (!boot.ok()) {
        KLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        return Fail(run, kExitFlashFailed, Stage::kFlash);
    }
    UPDTProgressWrite(Stage::kFlash, 10);
    if (KESTBootInitPatch(run.images) != 0) {
        KLOG(LOG_ERR, "%s:%d fail to initialize patch info");
        return Fail(run, kExitPatchUnfit, Stage::kFlash);
    }
    UPDTProgressWrite(Stage::kFlash, 30);
    if (!run.settings.groupUpdate) {
        if (BackupBootImages(run.images) != 0) {
            // A fresh backup that failed has removed its cut copies; one kept from a run that died stays.
            KLOG(LOG_ERR, "%s:%d failed to backup images");
            return Fail(run, kExitBackupFailed, Stage::kFlash);
        }
        run.backupTaken = true;
    }
    if (InstallAndVerify(run, boot) != 0) return -1;
    UPDTProgressWrite(Stage::kFlash, 70);
    if (boot.Release() != 0) KLOG(LOG_ERR, "%s:%d fail to lock boot partition");
    UPDTProgressWrite(Stage::kFlash, 80);
    return 0;
}

// The flash phase: the boot images, the factory partition, the BIOS.
int FlashPhase(UpdateRun& run, SavedDir& saved) {
    KLOG(LOG_ERR, "%s:%d ==== Start flash update ====");
    KLOG(LOG_ERR, "%s:%d This is X86 platform");
    for (const char* tool : {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"}) {
        if (RemoveBootPartitionFile(tool) < 0) return Fail(run, kExitFlashFailed, Stage::kChecks);
    }
    run.images = kBootImageTable;
    KLOG(LOG_ERR, "%s:%d The KestBoot partitions exist.");
    if (EnterPatchDirectory(run, saved, nullptr) != 0) return -1;
    UPDTProgressWrite(Stage::kChecks, 10);
    UPDTProgressWrite(Stage::kFlash, 0);

    if (WriteBootImages(run) != 0) return -1;
    if (UpdateFactoryPartition() != 0) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade factory partition");
        return Fail(run, kExitFlashFailed, Stage::kFlash);
    }
    if (UpdateFactoryPartitionSpecial(run.settings.groupUpdate) != 0) return Fail(run, kExitFlashFailed, Stage::kFlash);
    if (UpdateBios() == -1) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        return Fail(run, kExitFlashFailed, Stage::kFlash);
    }
    UPDTProgressWrite(Stage::kFlash, 100);
    KLOG(LOG_ERR, "%s:%d ==== Finish flash update ====");
    return 0;
}

// The post-actions: the recovery copy, the staging for the next boot, the database dump.
int PostActions(UpdateRun& run) {
    const RunSettings& settings = run.settings;
    UPDTProgressWrite(Stage::kPostActions, 0);
    if (!settings.groupUpdate) {
        if ((run.flags.keepRecoveryCopy || !settings.smallUpdate) && VLIBCConfIsMiniUnit() != 1) {
            // SystemMigrationBackup logs the failure itself.
            if (SystemMigrationBackup() == kRecoveryCopyFailed)
                return Fail(run, kRecoveryCopyFailed, Stage::kPostActions);
        }
        if (!settings.smallUpdate && UpgradeStaging(settings, run.patch, run.flags.forceDecompress) != 0) {
            StagingCleanup(settings);
            KLOG(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!");
            return Fail(run, kExitStagingFailed, Stage::kPostActions);
        }
    }
    UPDTProgressWrite(Stage::kPostActions, 100);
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
    if (saved.has_value() && !saved->Return()) run.errorCode = kExitStartDirectoryLost;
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

// The one failure exit. Once a whole install has reached the boot partition
// (or the flash phase is behind the run, or was skipped), a failure undoes the
// run: the images of before go back from this run's backup, the staged files
// go, and the backup is dropped, unless its restore failed and it holds the
// only copy of the old images. Earlier failures leave everything as it is.
int FailureExit(UpdateRun& run, SavedDir& saved) {
    if (run.imagesInstalled || run.stage == Stage::kPostActions) {
        bool backupIntact = true;
        if (run.imagesInstalled && run.backupTaken) {
            const int rolledBack = RollbackBootImages(run.images);
            if (rolledBack < 0) {
                ReturnToSavedDir(run, saved);
                return FailureTail(run);
            }
            backupIntact = rolledBack == 0;
            StagingCleanup(run.settings);
        }
        if (backupIntact) DropBackup(run);
    }
    ReturnToSavedDir(run, saved);
    return FailureTail(run);
}

// The end of a run that succeeded.
int Finish(UpdateRun& run, SavedDir& saved) {
    run.stage = run.flags.finalLetterS ? Stage::kFinishedS : Stage::kFinished;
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
    SavedDir saved;
    if (EnterPatchDirectory(run, saved, programWord != nullptr ? programWord : "") != 0)
        return FailureExit(run, saved);
    if (CheckPackage(run) != 0 || CheckCluster(run) != 0) return FailureExit(run, saved);
    RunManutil(run);
    if (PatchFileExists(run, "noflashupdate")) {
        KLOG(LOG_ERR, "%s:%d ==== Skip flash update ====");
    } else if (FlashPhase(run, saved) != 0) {
        return FailureExit(run, saved);
    }
    if (PostActions(run) != 0) return FailureExit(run, saved);
    return Finish(run, saved);
}
