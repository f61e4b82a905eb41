// The post-upgrade hook: undo the cluster's upgrade preparation.
#include "ccc/ccc.h"
#include "lib/errors/errors.h"
#include "updater/hooks/hooks.h"

KEST_LOG_TAG("updater_hook_post_lib");

int32_t UPDTHookClusterPost() {
    if (CccIsRunning() == 0) return 0;
    const int r = CccUpgradePrepareRollback();
    if (r != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to rollback upgrade prepare, ret: %d", r);
        return -1;
    }
    return 0;
}
