// The hook tables and the runner that walks them. Every action runs in a child
// of its own, so only its exit status reaches the runner.
#include <cstdlib>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/proc/proc_spawn.h"
#include "updater/hooks/hooks.h"

KEST_LOG_TAG("updater_hook");

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";

const HookEntry kPreHooks[] = {
    {0, UPDTHookClusterPre, HOOK_TYPE_HARD},
    {0, UPDTHookHaPre, HOOK_TYPE_HARD},
    {23722, UpdateKestPKIVaultKey, HOOK_TYPE_SOFT},
    {0, nullptr, 0},
};

const HookEntry kPostHooks[] = {
    {0, UPDTHookClusterPost, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

uint32_t InstalledBuild() {
    char text[16] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", text, sizeof text, 0) <= 0)
        KLOG(LOG_ERR, "%s:%d Failed to get buildnum from %s", kVersionFile);
    return static_cast<uint32_t>(atoi(text));
}

}  // namespace

int32_t UPDTHookActionFork(HookAction action) {
    SpawnOptions options;
    options.prepare = PROC_FORK_NULL_STDIO;
    Child child = SpawnFunction([action] { return static_cast<int>(action()); }, options);
    if (!child.started()) {
        KLOG(LOG_ERR, "%s:%d fork failed");
        return -1;
    }
    // A crashed or killed action did not do its work (128 + its signal): for
    // a hard pre-hook that must stop the upgrade, not let it go on unprepared.
    return child.Wait().ExitStatus();
}

int32_t UPDTHookEntryRun(const HookEntry* entry, uint32_t installedBuild) {
    if (entry == nullptr) {
        KLOG(LOG_ERR, "%s:%d bad parameter");
        return -1;
    }
    if (entry->buildNumber != 0) {
        if (entry->buildNumber < installedBuild) return 0;
        KLOG(LOG_ERR, "%s:%d execute hook action for version: %d", static_cast<int>(entry->buildNumber));
    }
    const int32_t r = UPDTHookActionFork(entry->action);
    if (r != 0) {
        KLOG(LOG_ERR, "%s:%d failed to execute action: %d", static_cast<int>(entry->buildNumber));
        return r;
    }
    return 0;
}

int32_t UPDTHookRun(int32_t kind) {
    const uint32_t installed = InstalledBuild();
    if (kind == 1) {
        for (const HookEntry* e = kPreHooks; e->action != nullptr; ++e) {
            const int32_t r = UPDTHookEntryRun(e, installed);
            if (r != 0 && e->type == HOOK_TYPE_HARD) {
                KLOG(LOG_ERR, "%s:%d upgrade flow is interruptted by hard type pre-hook, err=%d", r);
                return r;
            }
        }
        return 0;
    }
    for (const HookEntry* e = kPostHooks; e->action != nullptr; ++e) {
        const int32_t r = UPDTHookEntryRun(e, installed);
        if (r != 0)
            KLOG(LOG_ERR, "%s:%d post-hook of version %d failed, err=%d", static_cast<int>(e->buildNumber), r);
    }
    return 0;
}
