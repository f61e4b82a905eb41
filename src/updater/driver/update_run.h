// The state of one updater run: what the options chose, and what the update
// sequence learns and decides on its way. The entry point fills it and hands
// it to the modes; nothing else keeps run state.
#pragma once

#include "updater/flash/boot_image_table.h"
#include "updater/checks/version_info.h"
#include "updater/runtime/settings.h"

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
    // The progress stage of a failure exit: A, P, C, R or S.
    char stage = 'A';
    // Set: a failure does not restore the boot images.
    bool noFlashRollback = false;
    // The failure exit takes the rollback variant: restore the boot images
    // (unless the flag above is set), clean up the staging, drop the backup.
    bool rollback = false;
    // This run backed up the boot images (or took over a backup kept from a
    // run that died), so the backup folder is its own to drop.
    bool backupTaken = false;
    // This run installed a whole set and verified it on the partition: a
    // backup a dead run left of an older set no longer has anything to put right.
    bool wholeSetVerified = false;
};

// The run of this process. Only the entry point and UPDTSettings() reach it
// this way; everything else gets it, or the part it needs, passed in.
UpdateRun& UPDTCurrentRun();
