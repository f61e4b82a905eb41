// Run modes whose subsystems have not joined the build yet end the run with a
// clear line and status 255, so the update service never mistakes them for done.
#include "updater/driver/updater_modes.h"

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/bootimg/updater_checksum.h"
#include "updater/checks/updater_version_gate.h"
#include "updater/bootimg/bios_update.h"
#include "updater/bootimg/factory_partition.h"
#include "updater/hooks/hooks.h"
#include "updater/checks/package_verdict.h"

KEST_LOG_TAG("updater_modes");

namespace {
// Every mode missing from the build ends here, with the same message and -1.
int NotAvailable(const char* mode) {
    KLOG(LOG_ERR, "%s:%d %s is not available in this build", mode);
    return -1;
}
}  // namespace

// A function-local static: one settings object, built on first use and shared by every caller, so
// a write is seen by all later readers.
RunSettings& UPDTSettings() {
    static RunSettings settings;
    return settings;
}

void UPDTForkHandlersRegister() {
    VLIBCProcForkHandlerRegister();
    VLIBCFileLockTableForkHandlerRegister();
}

// True only for the result 1; any other result, an error included, means no eMMC boot.
bool UPDTEmmcBootProbe() { return VLIBCConfDefaultsIsYes("support_emmc_boot") == 1; }

int UPDTModeCheckVersionOnDisk(const char* patchDir) { return CheckVersionOnDisk(patchDir); }
// Any nonzero verification result becomes -1.
int UPDTModeVerifyRecoverPatch(const char* path) { return KESTBootVerifyPatch(path) == 0 ? 0 : -1; }
int UPDTModeFullVolumeCheck() { return CheckPackageSizeFullVolume(); }
int UPDTModeFactoryUpdate() { return UpdateFactoryPartition(); }
int UPDTModeBiosUpdate() {
    if (UpdateBios() == -1) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        // Only -1 from UpdateBios maps to status 21; any other result returns 0.
        return 21;
    }
    return 0;
}
// Only exactly 1 selects the pre hook; any other value, 2 for instance, runs as 0.
int UPDTModeHookRun(int pre) { return UPDTHookRun(pre == 1 ? 1 : 0); }
// The flags and arguments are ignored.
int UPDTModeUpdate(const RunFlags&, int, char**) { return NotAvailable("update sequence"); }
