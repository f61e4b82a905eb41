// Upgrade hooks: the update service runs "-k pre" before an update and
// "-k post" after it. Each mode walks one table of actions; each action runs
// in a forked child and reports through its exit status.
#pragma once

#include <cstdint>

enum : int32_t {
    HOOK_TYPE_SOFT = 1,  // a failure is logged and the run goes on
    HOOK_TYPE_HARD = 2,  // a failing pre-hook stops the upgrade
};

using HookAction = int32_t (*)();

struct HookEntry {
    uint32_t buildNumber;  // 0: always; else the newest installed build it applies to
    HookAction action;     // null ends a table
    int32_t type;
};

// Kind 1: the pre-hook table, anything else the post-hook table. 0, or the
// result of the first hard pre-hook that failed.
int32_t UPDTHookRun(int32_t kind);
// 0 when the entry does not apply or its action succeeded; the action's result
// when it failed; -1 for a null entry.
int32_t UPDTHookEntryRun(const HookEntry* entry, uint32_t installedBuild);
// The exit status of the child that ran `action`; 128 + the signal number when
// the child was ended by a signal; -1 when the fork or the wait failed.
int32_t UPDTHookActionFork(HookAction action);

// The actions.
int32_t UPDTHookClusterPre();
int32_t UPDTHookHaPre();
int32_t UpdateKestPKIVaultKey();
int32_t UPDTHookClusterPost();

// The sed script that teaches the pair's message handler the "UPDT_PRE" message.
extern const char kHaHandlerSedScript[];
