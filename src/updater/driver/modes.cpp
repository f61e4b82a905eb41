// The run modes: each hands the run to the subsystem that does its work.
#include "updater/driver/modes.h"

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "checksum/checksum_list.h"
#include "updater/checks/version_gate.h"
#include "updater/flash/bios_update.h"
#include "updater/flash/factory_partition.h"
#include "updater/hooks/hooks.h"
#include "updater/checks/package_verdict.h"
#include "updater/driver/update_sequence.h"

KEST_LOG_TAG("updater_modes");

void UPDTForkHandlersRegister() {
    VLIBCProcForkHandlerRegister();
    VLIBCFileLockTableForkHandlerRegister();
}

bool UPDTEmmcBootProbe() { return VLIBCConfDefaultsIsYes("support_emmc_boot") == 1; }

int UPDTModeCheckVersionOnDisk(const char* patchDir) { return CheckVersionOnDisk(patchDir); }
int UPDTModeVerifyRecoverPatch(const char* path) { return KESTBootVerifyPatch(path) == 0 ? 0 : -1; }
int UPDTModeFullVolumeCheck() { return CheckPackageSizeFullVolume(); }
int UPDTModeFactoryUpdate() { return UpdateFactoryPartition(); }
int UPDTModeBiosUpdate() {
    if (UpdateBios() == -1) {
        KLOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        return 21;
    }
    return 0;
}
int UPDTModeHookRun(int pre) { return UPDTHookRun(pre == 1 ? 1 : 0); }
int UPDTModeUpdate(UpdateRun& run, int argc, char** argv) { return UpdateSequence(run, argc > 0 ? argv[0] : nullptr); }
