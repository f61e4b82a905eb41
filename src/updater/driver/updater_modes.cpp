// Run modes whose subsystems have not joined the build yet end the run with a
// clear line and status 255, so the update service never mistakes them for done.
#include "updater/driver/updater_modes.h"

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/bootimg/updater_checksum.h"
#include "updater/checks/updater_version_gate.h"

KEST_LOG_TAG("updater_modes");

namespace {
int NotAvailable(const char* mode) {
    KLOG(LOG_ERR, "%s:%d %s is not available in this build", mode);
    return -1;
}
}  // namespace

RunSettings& UPDTSettings() {
    static RunSettings settings;
    return settings;
}

void UPDTForkHandlersRegister() {
    VLIBCProcForkHandlerRegister();
    VLIBCFileLockTableForkHandlerRegister();
}

bool UPDTEmmcBootProbe() { return VLIBCConfDefaultsIsYes("support_emmc_boot") == 1; }

int UPDTModeCheckVersionOnDisk(const char* patchDir) { return CheckVersionOnDisk(patchDir); }
int UPDTModeVerifyRecoverPatch(const char* path) { return KESTBootVerifyPatch(path) == 0 ? 0 : -1; }
int UPDTModeFullVolumeCheck() { return NotAvailable("full-volume package check (-p)"); }
int UPDTModeHookRun(int) { return NotAvailable("hook runner (-k)"); }
int UPDTModeFactoryUpdate() { return NotAvailable("factory partition update (-f)"); }
int UPDTModeBiosUpdate() { return NotAvailable("BIOS update (-b)"); }
int UPDTModeUpdate(const RunFlags&, int, char**) { return NotAvailable("update sequence"); }
