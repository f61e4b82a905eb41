// Start-up duties of the platform library, and the -b mode.
#include "updater/driver/modes.h"

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/driver/update_run.h"
#include "updater/flash/bios_update.h"

// Registers the platform library's fork handlers, reads the eMMC boot setting and runs the BIOS
// update on its own, turning its -1 into kExitFlashFailed.
KEST_LOG_TAG("updater_modes");

void UPDTForkHandlersRegister() {
    VLIBCProcForkHandlerRegister();
    VLIBCFileLockTableForkHandlerRegister();
}

// True only when the lookup returns exactly 1; any other return counts as no.
bool UPDTEmmcBootProbe() { return VLIBCConfDefaultsIsYes("support_emmc_boot") == 1; }

int UPDTModeBiosUpdate() {
    if (UpdateBios() == -1) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        return kExitFlashFailed;
    }
    return 0;
}
