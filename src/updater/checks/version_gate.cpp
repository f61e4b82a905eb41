/*
 * Refuses packages that must not be applied and reports why through *code and the user message
 * file. CheckUpgradeVersion runs its rules in order: usable major versions first, then the
 * intermediate-release rule for local installs of old builds, then the build comparison. On
 * success it logs the upgrade line. CheckSmallUpdateUnique and CheckVersionOnDisk reuse the
 * version readers and these rules for the small update and the -d mode.
 */
#include "updater/checks/version_gate.h"

#include <strings.h>

#include <cstdio>

#include "disk/disk.h"
#include "lib/file/file.h"
#include "lib/errors/errors.h"
#include "updater/runtime/report.h"
#include "updater/runtime/root_mount.h"

KEST_LOG_TAG("updater");

namespace {

constexpr int kLastBuildNeedingIntermediate = 7320;

// combined is major*100+minor. A 4.2 system (402) gets the second message; a system with combined
// 502 and build 5000 gets the fourth.
const char* IntermediateRelease(int combined, int build) {
    if (combined <= 200) return "Please upgrade to KOS 2.1 first.";
    if (combined <= 402) return "Please upgrade to KOS 4.3 first.";
    if (combined <= 499) return "Please upgrade to KOS 5.0 first.";
    if (build <= 5564) return "Please upgrade to KOS 5.2-5565 first.";
    return "Please upgrade to KOS 6.0-7321 first.";
}

}  // namespace

int CheckUpgradeVersion(const SysVersionInfo* sys, const PatchVersionInfo* patch, int networkInstall,
                        int allowEqual, int* code) {
    if (sys == nullptr || patch == nullptr || code == nullptr) {
        KLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }
    if (sys->major <= 1 || patch->major <= 1) {
        KLOG(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        *code = 13;
        return -1;
    }
    // Network installs skip this rule; a local install on build 7320 or lower stops with code 20
    // and a message.
    if (networkInstall == 0 && sys->buildNumber <= kLastBuildNeedingIntermediate) {
        KLOG(LOG_ERR, "%s:%d orgKOSVersion=%d", sys->combined);
        if (UPDTMessageWrite("extramsg", IntermediateRelease(sys->combined, sys->buildNumber)) < 0) {
            KLOG(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIB_ERR_ARGS);
        }
        *code = 20;
        return -1;
    }
    KLOG(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", sys->buildNumber, patch->buildNumber);
    // With system and patch both on build 7400, a local check with allowEqual 0 refuses with 10;
    // either flag set accepts.
    const bool newer = (networkInstall != 0 || allowEqual != 0) ? patch->buildNumber >= sys->buildNumber
                                                                : patch->buildNumber > sys->buildNumber;
    if (!newer) {
        *code = 10;
        return -1;
    }

    char line[1024];
    // Without a product version, the dotted numeric version takes its place in the log line.
    if (sys->productVersion[0] != '\0') {
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys->productVersion,
                 sys->buildNumber, patch->productVersion, patch->buildNumber);
    } else {
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->major, sys->minor,
                 sys->buildPhase, sys->buildNumber, patch->productVersion, patch->buildNumber);
    }
    UPDTLogWrite(line);
    return 0;
}

int CheckModelMatch(const SysVersionInfo* sys, const char* patchUnique) {
    // Both unique buffers hold at most 128 characters, so the whole value is compared.
    if (strncasecmp(sys->unique, patchUnique, 128) == 0) return 0;
    KLOG(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", sys->unique, patchUnique);
    return -1;
}

int CheckSmallUpdateUnique(const char* patchDir, int* code) {
    SysVersionInfo sys{};
    int ignored = 0;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", patchDir, "VERSION");
    bool ok = false;
    // Every failure below (system record, file test, key read) ends in the same code 12; the
    // reader's own code is dropped.
    if (GetSysVersionInfo("/", &sys, &ignored) == 0) {
        if (!PatchVersionFileUsable(path)) {
            KLOG(LOG_ERR, "%s:%d the file [%s] is not exist", path);
        } else {
            char unique[129];
            const int ret = VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0);
            if (ret <= 0) {
                KLOG(LOG_ERR, "%s:%d Fail to Read Patch Unique");
            } else {
                ok = CheckModelMatch(&sys, unique) == 0;
            }
        }
    }
    if (ok) return 0;
    KLOG(LOG_ERR, "%s:%d fail to analyze smallupdate Unique");
    *code = 12;
    return -1;
}

int CheckVersionOnDisk(const char* patchDir) {
    char device[32];
    DiskSysDevicePathGet(device, sizeof device);
    RootPartitionScope root(device);
    if (!root.ok()) return 5;

    int code = 0;
    SysVersionInfo sys{};
    PatchVersionInfo patch{};
    int ignored = 0;
    // The system reader's code goes to ignored, so an unreadable system yields 0. A patch-reader
    // failure or a gate refusal leaves its code in code, which is the result.
    if (GetSysVersionInfo(kRootMountPoint, &sys, &ignored) == 0) {
        // No readable system on the disk means there is nothing to protect.
        if (GetPatchVersionInfo(patchDir, &patch, &code) == 0) CheckUpgradeVersion(&sys, &patch, 1, 1, &code);
    }
    return code;
}
