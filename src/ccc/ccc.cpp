/*
 * Prepares a host in a cluster of virtual-machine hosts for an upgrade and reads the state that
 * preparation depends on. CccHostUpgradePrepare drives the flow. It stops early when the
 * incompatible marker exists. Otherwise CccVersionCheck compares the installed build, read from
 * the version file, with the compatibility record, which is either a root-owned override file or
 * the built-in pair. It then runs the first preparation tool present, or asks the guest tool to
 * shut the guests down. CccPrepareErrorCode turns its result into an updater code, and
 * CccUpgradePrepareRollback runs the tool's rollback.
 */
#include "ccc/ccc.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "ccc/ccc_privileged.h"
#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"

KEST_LOG_TAG("ccc");

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";
// The pair used when no valid override exists: builds from 23527 on are compatible, whatever their
// small fix.
constexpr int kBuiltInVersion = 23527;
constexpr int kBuiltInCritical = 0;

struct PrepareTool {
    const char* path;
    const char* arg;
};
// Tried in this order; the first one present is run.
constexpr PrepareTool kPrepareTools[] = {
    {"/usr/kest/bin/kestcccupgradeprepare", nullptr},
    {"/var/packages/Hypervane/target/bin/kestcccupgradeprepare", nullptr},
    {kCccTool, "--kos-upgrade-prepare"},
};

// Decimal text to int; an empty text (absent key) is 0, and out-of-range values are clamped.
int ToInt(const char* text) {
    const long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool Present(const char* path) { return VLIBCFileIsRegular(path) == 1; }

void RemoveBootupInitFlag() {
    if (Present(kCccTool)) VLIBCProcExeclDetached(kCccTool, "--bootup-init-flag-remove");
}

}  // namespace

int CccIsRunning() {
    // Raised to root only for this read; put back when the scope ends at the return.
    CccPrivilegedScope privileged;
    return VLIBCFileCheckKeyValue(kCccInfoConf, "runccc", "yes", 0) == 1 ? 1 : 0;
}

int CccIsIncompatibleUpgrading() {
    CccPrivilegedScope privileged;
    return VLIBCFileIsRegular(kCccIncompatibleMarker) == 1 ? 1 : 0;
}

int CccCurrentVersionGet(int* build, int* smallFix) {
    if (build == nullptr || smallFix == nullptr) {
        KLOG(LOG_ERR, "%s:%d error parameter");
        return -1;
    }
    char buildText[64] = "";
    char smallFixText[16] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildText, sizeof buildText, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Get buildnumber fail[0x%04X %s:%d]", VLIB_ERR_ARGS);
        return -1;
    }
    // A missing small-fix number is not an error: the text is emptied so ToInt makes it 0, and the
    // call still returns 0.
    if (VLIBCFileGetKeyValue(kVersionFile, "smallfixnumber", smallFixText, sizeof smallFixText, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Get smallfixnumber fail[0x%04X %s:%d]", VLIB_ERR_ARGS);
        smallFixText[0] = '\0';
    }
    *build = ToInt(buildText);
    *smallFix = ToInt(smallFixText);
    return 0;
}

int CccCompatibleRecordGet(int* version, int* critical) {
    if (version == nullptr || critical == nullptr) {
        KLOG(LOG_ERR, "%s:%d error parameter");
        return -1;
    }
    char v[64];
    char k[16];
    // The override counts only as a regular file of root with both keys non-empty; with one key
    // alone the built-in pair is used.
    if (IsRegularFileOfRoot(kCccRecordOverride) &&
        VLIBCFileGetKeyValue(kCccRecordOverride, "vernum_compatible", v, sizeof v, 0) > 0 &&
        VLIBCFileGetKeyValue(kCccRecordOverride, "critnum_compatible", k, sizeof k, 0) > 0) {
        *version = ToInt(v);
        *critical = ToInt(k);
        KLOG(LOG_ERR, "%s:%d use compatibility.record.overwrite.qc %d:%d", *version, *critical);
        return 0;
    }
    *version = kBuiltInVersion;
    *critical = kBuiltInCritical;
    return 0;
}

int CccVersionCheck() {
    int build = 0, smallFix = 0, version = 0, critical = 0;
    if (CccCurrentVersionGet(&build, &smallFix) != 0 || CccCompatibleRecordGet(&version, &critical) != 0) return 1;
    // Builds decide first; the small fix counts only on an equal build. With 23527:0, build 23500
    // gives 2, 23600 gives 0, and 23527 gives 0 for any small fix.
    if (build < version) return 2;
    if (build > version) return 0;
    return smallFix < critical ? 2 : 0;
}

int CccHostUpgradePrepare() {
    KLOG(LOG_ERR, "%s:%d CCC host upgrade preparing...");
    if (CccIsIncompatibleUpgrading()) {
        KLOG(LOG_ERR, "%s:%d Cluster is already under incompatible upgrading...");
        return CCC_PREPARE_ALREADY;
    }
    const int check = CccVersionCheck();
    // The force file takes this path even when the check returned 1, so "not comparable" is only
    // reached without it.
    if (IsRegularFileOfRoot(kCccForceIncompatible) || check == 2) {
        KLOG(LOG_ERR, "%s:%d New version KOS is INCOMPATIBLE");
        const PrepareTool* tool = nullptr;
        for (const PrepareTool& candidate : kPrepareTools) {
            if (Present(candidate.path)) {
                tool = &candidate;
                break;
            }
        }
        if (tool == nullptr) {
            KLOG(LOG_ERR, "%s:%d Failed to find upgrade prepare binary");
            KLOG(LOG_ERR, "%s:%d CCC upgrade prepare failed");
            return CCC_PREPARE_NO_TOOL;
        }
        // Negative means the tool could not run; a positive exit status is returned as is, so 1, 2
        // and 3 land on ALREADY, TOOL_2 and TOOL_3.
        const int rc = VLIBCProcExeclDetached(tool->path, tool->arg);
        if (rc < 0) {
            KLOG(LOG_ERR, "%s:%d CCC upgrade prepare failed");
            return CCC_PREPARE_NO_TOOL;
        }
        if (rc > 0) {
            KLOG(LOG_ERR, "%s:%d CCC upgrade prepare result[%d]", rc);
            return rc;
        }
        KLOG(LOG_ERR, "%s:%d CCC upgrade prepare success");
        RemoveBootupInitFlag();
        return CCC_PREPARE_OK;
    }
    if (check != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to check compatible version");
        return CCC_PREPARE_NOT_COMPARABLE;
    }
    KLOG(LOG_ERR, "%s:%d New version KOS is compatible with current cluster");
    KLOG(LOG_ERR, "%s:%d Start to shutdown guests before upgrading");
    // On this path a missing or failing guest tool is only logged; the result is still
    // CCC_PREPARE_OK.
    if (Present(kCccGuestTool)) {
        if (VLIBCProcExeclDetached(kCccGuestTool, "-S") < 0) {
            KLOG(LOG_ERR, "%s:%d Failed to shutdown guests before upgrading");
        }
    } else {
        KLOG(LOG_ERR, "%s:%d Failed to exec /var/packages/Hypervane/target/bin/kestcccguest, file not exist");
    }
    RemoveBootupInitFlag();
    return CCC_PREPARE_OK;
}

int CccPrepareErrorCode(int result) {
    // Anything else maps to 57, e.g. NO_TOOL (4), NOT_COMPARABLE (-1) or a tool status of 9.
    switch (result) {
        case CCC_PREPARE_OK:
        case CCC_PREPARE_ALREADY:
            return 0;
        case CCC_PREPARE_TOOL_2:
            return 56;
        case CCC_PREPARE_TOOL_3:
            return 58;
        default:
            return 57;
    }
}

int CccUpgradePrepareRollback() {
    if (!Present(kCccTool)) {
        KLOG(LOG_ERR, "%s:%d Failed to exec %s, file not exist", kCccTool);
        return -1;
    }
    const int rc = VLIBCProcExeclDetached(kCccTool, "--kos-upgrade-prepare-rollback");
    if (rc < 0) {
        KLOG(LOG_ERR, "%s:%d CCC upgrade prepare rollback failed");
        return -1;
    }
    // The line names 0 whatever the tool said: only a tool that could not run counts as failed.
    KLOG(LOG_ERR, "%s:%d CCC upgrade prepare rollback result[%d]", 0);
    return 0;
}
