// The state of one updater run: what the options chose, and what the update
// sequence learns and decides on its way. The entry point fills it and hands
// it to the modes; nothing else keeps run state.
#pragma once

#include "updater/flash/boot_image_table.h"
#include "updater/checks/version_info.h"
#include "updater/runtime/report.h"
#include "updater/runtime/settings.h"

// The update sequence's own exit statuses (a failure also writes the negative
// value as its progress entry); the checks hand out theirs, the recovery copy
// kRecoveryCopyFailed.
enum UpdateExit : int {
    kExitNoStartDirectory = 1,    // the directory the run started in cannot be held
    kExitStartDirectoryLost = 2,  // the run cannot go back to it at its end
    kExitPatchDirectory = 3,      // the patch directory cannot be entered
    kExitSmallUpdateRefused = 12,
    kExitBackupFailed = 15,
    kExitInstallFailed = 16,
    kExitPatchUnfit = 19,         // a package image or the bootloader script is unfit
    kExitFlashFailed = 21,        // the boot partition, its verification, the factory partition or the BIOS
    kExitStagingFailed = 26,
};

struct UpdateRun {
    // The process's settings, also reached by the operations whose system
    // signature takes none (UPDTSettings).
    RunSettings& settings = UPDTSettings();
    RunFlags flags;
    // Filled by the package size check; its extract sizes drive the staging.
    PatchVersionInfo patch{};
    // A copy of kBootImageTable whose present flags the flash phase sets.
    BootImageTable images = kBootImageTable;
    // 0 while the run goes well; the code of the failure exit otherwise.
    int errorCode = 0;
    // The progress stage of the failure exit, or of the end.
    Stage stage = Stage::kChecks;

    // What this run did, from which the failure exit derives what to undo.
    // A whole install of the package's images reached the boot partition.
    bool imagesInstalled = false;
    // This run backed up the boot images (or took over a backup kept from a
    // run that died): the images of before are in the backup folder, which is
    // this run's own to drop.
    bool backupTaken = false;
    // This run installed a whole set and verified it on the partition: a
    // backup a dead run left of an older set no longer has anything to put right.
    bool wholeSetVerified = false;
};

// The run of this process. Only the entry point and UPDTSettings() reach it
// this way; everything else gets it, or the part it needs, passed in.
UpdateRun& UPDTCurrentRun();
