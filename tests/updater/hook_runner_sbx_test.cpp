// Runs inside the appliance sandbox: the runner logs to the system log.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "updater/hooks/hooks.h"

namespace {

int32_t Succeeds() { return 0; }
int32_t ReturnsSeven() { return 7; }
int32_t ReturnsMinusOne() { return -1; }
int32_t KilledBySigkill() {
    raise(SIGKILL);
    return 0;
}
int32_t KilledBySigterm() {
    raise(SIGTERM);
    return 0;
}

TEST(HookActionFork, ExitStatusOrOneHundredTwentyEightPlusTheSignal) {
    ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
    struct Case { HookAction action; int32_t status; };
    const Case kCases[] = {
        {Succeeds, 0},
        {ReturnsSeven, 7},
        {ReturnsMinusOne, 255},      // only the low eight bits survive the exit
        {KilledBySigkill, 128 + 9},  // a killed action is a failure, never a success
        {KilledBySigterm, 128 + 15},
    };
    for (const Case& c : kCases) EXPECT_EQ(UPDTHookActionFork(c.action), c.status);
}

TEST(HookEntryRun, EntryAppliesUpToItsBuildAndAlwaysWithBuildZero) {
    struct Case { uint32_t build; HookAction action; uint32_t installed; int32_t result; };
    const Case kCases[] = {
        {0, ReturnsSeven, 99999, 7},      // build 0 always runs
        {23722, ReturnsSeven, 23722, 7},  // the newest build it applies to
        {23722, ReturnsSeven, 0, 7},      // unreadable version: installed 0
        {23722, ReturnsSeven, 23723, 0},  // newer installed build: not run
        {23722, Succeeds, 23722, 0},
        {0, ReturnsMinusOne, 1, 255},
    };
    for (const Case& c : kCases) {
        const HookEntry entry{c.build, c.action, HOOK_TYPE_SOFT};
        EXPECT_EQ(UPDTHookEntryRun(&entry, c.installed), c.result) << c.build << " at " << c.installed;
    }
    EXPECT_EQ(UPDTHookEntryRun(nullptr, 0), -1);
}

}  // namespace
