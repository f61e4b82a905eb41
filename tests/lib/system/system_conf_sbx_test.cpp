// Runs inside the appliance sandbox: writes the info files under /etc and
// /etc.defaults and the markers under /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "lib/system/system.h"

namespace {

namespace fs = std::filesystem;

// The defaults file answers most of the probes. The current file answers the disaster-recovery key
// and "runha".
constexpr char kDefaults[] = "/etc.defaults/kestinfo.conf";
constexpr char kCurrent[] = "/etc/kestinfo.conf";

// The temporary stream closes at the end of the statement, so the text is on disk before any probe
// reads it.
void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// symlink_status stops a symlink to a file from counting; a directory is not counted either.
bool IsFile(const char* path) { return fs::is_regular_file(fs::symlink_status(path)); }

// Every probe's state is fresh in a new process: its caches are empty there.
int InFreshProcess(const std::function<int()>& probe) {
    // The child ends with _exit so it does not run the parent's exit handlers or flush its
    // buffers. Only the low eight bits of the probe's result survive the exit status. A failed
    // fork, a failed wait or an abnormal exit gives -1.
    const pid_t pid = fork();
    if (pid == 0) _exit(probe());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Probes : public ::testing::Test {
protected:
    // The loops below call SetUp again for each case, removing every marker and both info files in
    // between.
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        for (const char* path : {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.systemdr.running",
                                 "/tmp/.systemdr.not.running", "/tmp/.ha.running", "/tmp/.ha.not.running",
                                 "/tmp/ha_role_active", "/tmp/elsewhere", kDefaults, kCurrent}) {
            fs::remove_all(path);
        }
        fs::create_directories("/etc.defaults");
    }
};

// kUserFile: a regular file another user planted; kSecondName: a hard link to
// a file of root, which any user may make where the kernel allows it.
enum Marker { kNone, kFile, kDir, kUserFile, kSecondName };

// kNone makes nothing. Chowning to uid 1000 needs the test to run as root. A failed ASSERT returns
// only from Make, and the caller goes on.
void Make(const char* path, Marker kind) {
    if (kind == kSecondName) {
        if (!fs::exists("/tmp/elsewhere")) Put("/tmp/elsewhere", "");
        fs::create_hard_link("/tmp/elsewhere", path);
    }
    if (kind == kFile || kind == kUserFile) Put(path, "");
    if (kind == kDir) fs::create_directory(path);
    if (kind == kUserFile) {
        ASSERT_EQ(chown(path, 1000, 1000), 0);
    }
}

TEST_F(Probes, DualHeadMarkerWinsOverTheDefaultsAndIsWrittenAfterAsking) {
    struct Case {
        const char* what;
        Marker dualhead, notDualhead;
        const char* defaults;
        int answer;
        bool dualheadFile, notDualheadFile;  // regular files afterwards
    };
    // When neither marker stands, the probe reads the defaults. It then writes ".dualhead" for yes
    // and ".not.dualhead" for anything else. An existing marker is left as it was, and a directory
    // counts as a marker. A marker owned by another user, or a second hard-link name of a file
    // owned by root, is ignored as though absent.
    const Case kCases[] = {
        {"both markers: dual head", kFile, kFile, "support_dual_head=no\n", 1, true, true},
        {"a directory counts as the marker", kDir, kNone, "support_dual_head=no\n", 1, false, false},
        {"another user's marker does not count", kUserFile, kNone, "support_dual_head=no\n", 0, true, true},
        {"nor another user's not-marker", kNone, kUserFile, "support_dual_head=yes\n", 1, true, true},
        {"nor a second name of root's file", kSecondName, kNone, "support_dual_head=no\n", 0, true, true},
        {"the not-marker alone", kNone, kFile, "support_dual_head=yes\n", 0, false, true},
        {"asked, yes in any case", kNone, kNone, "support_dual_head=\"YES\"\n", 1, true, false},
        {"asked, no", kNone, kNone, "support_dual_head=no\n", 0, false, true},
        {"asked, key absent", kNone, kNone, "supportraid=yes\n", 0, false, true},
        {"asked, no info file", kNone, kNone, nullptr, 0, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Make("/tmp/.dualhead", c.dualhead);
        Make("/tmp/.not.dualhead", c.notDualhead);
        if (c.defaults != nullptr) Put(kDefaults, c.defaults);
        // The fork keeps the cached answer of one case from leaking into the next.
        EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), c.answer);
        EXPECT_EQ(IsFile("/tmp/.dualhead"), c.dualheadFile);
        EXPECT_EQ(IsFile("/tmp/.not.dualhead"), c.notDualheadFile);
    }
}

TEST_F(Probes, DualHeadAnswerStaysWithTheMarkerAndTheProcess) {
    Put(kDefaults, "support_dual_head=yes\n");
    EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
    Put(kDefaults, "support_dual_head=no\n");
    // The first call wrote ".dualhead", and that marker now outranks the changed defaults.
    EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);  // the marker answers now

    fs::remove("/tmp/.dualhead");
    // With no marker, the first call reads "no", giving 0, and writes ".not.dualhead". The swapped
    // markers are never looked at again within this process.
    const int answers = InFreshProcess([] {
        const int first = VLIBCConfSupportDualHead();
        fs::remove("/tmp/.not.dualhead");
        Put("/tmp/.dualhead", "");
        return first * 10 + VLIBCConfSupportDualHead();
    });
    EXPECT_EQ(answers, 0);  // 0 then 0: the process keeps its first answer
}

TEST_F(Probes, FailedMarkerIsSkippedAndNeverFollowsAPlantedLink) {
    // ".not.dualhead" is a symlink to a path that does not exist. The probe falls back to the
    // defaults without creating a file through the link.
    fs::create_symlink("/tmp/elsewhere", "/tmp/.not.dualhead");
    Put(kDefaults, "support_dual_head=no\n");
    EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 0);
    EXPECT_FALSE(fs::exists("/tmp/elsewhere"));
}

TEST_F(Probes, DisasterRecoveryReadsTheCurrentInfoFileWithoutCache) {
    struct Case {
        const char* what;
        Marker running, notRunning;
        const char* current;
        const char* defaults;
        int answer;
        bool runningFile, notRunningFile;
    };
    // This probe reads the current info file only, not the defaults, but writes its markers the
    // way the dual-head probe does.
    const Case kCases[] = {
        {"both markers", kFile, kFile, "runsystemdr=no\n", nullptr, 1, true, true},
        {"the not-marker alone", kNone, kFile, "runsystemdr=yes\n", nullptr, 0, false, true},
        {"another user's marker does not count", kUserFile, kNone, "runsystemdr=no\n", nullptr, 0, true, true},
        {"asked, yes", kNone, kNone, "runsystemdr=Yes\n", nullptr, 1, true, false},
        {"the defaults do not count", kNone, kNone, nullptr, "runsystemdr=yes\n", 0, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Make("/tmp/.systemdr.running", c.running);
        Make("/tmp/.systemdr.not.running", c.notRunning);
        if (c.current != nullptr) Put(kCurrent, c.current);
        if (c.defaults != nullptr) Put(kDefaults, c.defaults);
        EXPECT_EQ(InFreshProcess(VLIBCConfSystemDRRunning), c.answer);
        EXPECT_EQ(IsFile("/tmp/.systemdr.running"), c.runningFile);
        EXPECT_EQ(IsFile("/tmp/.systemdr.not.running"), c.notRunningFile);
    }
    // Nothing is cached: the first call gives 0, and the second sees the new running marker and
    // gives 1, so the result is 0*10+1.
    const int answers = InFreshProcess([] {
        const int first = VLIBCConfSystemDRRunning();
        fs::remove("/tmp/.systemdr.not.running");
        Put("/tmp/.systemdr.running", "");
        return first * 10 + VLIBCConfSystemDRRunning();
    });
    EXPECT_EQ(answers, 1);  // 0 then 1: every call looks again
}

TEST_F(Probes, DefaultsIsYesComparesAtMostFourCharacters) {
    struct Case {
        const char* defaults;
        int answer;
    };
    // Blanks around the value, quotes and any case are accepted, but the value must be exactly
    // yes. An empty value, a missing key, a null key and a missing file all give 0.
    const Case kCases[] = {
        {"support_emmc_boot=yes\n", 1},
        {"support_emmc_boot=Yes\n", 1},
        {"support_emmc_boot = \"YES\" \n", 1},
        {"support_emmc_boot=yess\n", 0},
        {"support_emmc_boot=yes please\n", 0},  // too long for the buffer: an error
        {"support_emmc_boot=no\n", 0},
        {"support_emmc_boot=\n", 0},
        {"other=yes\n", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.defaults);
        Put(kDefaults, c.defaults);
        EXPECT_EQ(VLIBCConfDefaultsIsYes("support_emmc_boot"), c.answer);
    }
    EXPECT_EQ(VLIBCConfDefaultsIsYes(nullptr), 0);
    fs::remove(kDefaults);
    EXPECT_EQ(VLIBCConfDefaultsIsYes("support_emmc_boot"), 0);
}

TEST_F(Probes, MiniUnitAndRaidAreAskedOncePerProcess) {
    struct Case {
        const char* key;
        int (*probe)();
    };
    const Case kCases[] = {{"miniunit", VLIBCConfIsMiniUnit}, {"supportraid", VLIBCConfSupportRaid}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        const std::string key = c.key;
        // Each probe caches its first answer, so the second call still gives 1 after the file
        // changed: 1*10+1 = 11. A new process then reads "no".
        const int answers = InFreshProcess([&] {
            Put(kDefaults, key + "=Yes\n");
            const int first = c.probe();
            Put(kDefaults, key + "=no\n");
            return first * 10 + c.probe();
        });
        EXPECT_EQ(answers, 11);
        EXPECT_EQ(InFreshProcess(c.probe), 0);
    }
}

TEST_F(Probes, HighAvailabilityWantsRegularMarkersAndBothKeys) {
    struct Case {
        const char* what;
        Marker running, notRunning, activeRole;
        const char* defaults;
        const char* current;
        int isRunning, isActive;
        bool notRunningFile;  // afterwards
    };
    // A regular running marker makes HA running. Without one, both keys must say yes, in any case.
    // Active also needs "ha_role_active" to be a regular file. Here a directory does not count as
    // a marker, and neither does a marker owned by another user or a hard-link name. When the
    // answer is no, ".ha.not.running" is written.
    const Case kCases[] = {
        {"running marker", kFile, kFile, kFile, nullptr, nullptr, 1, 1, true},
        {"running marker, not the active node", kFile, kNone, kNone, nullptr, nullptr, 1, 0, false},
        {"a directory is no marker", kDir, kNone, kFile, nullptr, nullptr, 0, 0, true},
        {"not-running marker", kNone, kFile, kFile, "support_ha=yes\n", "runha=yes\n", 0, 0, true},
        {"both keys, upper case, no marker written", kNone, kNone, kFile, "support_ha=YES\n", "runha=YES\n", 1,
         1, false},
        {"active role as a directory", kNone, kNone, kDir, "support_ha=yes\n", "runha=yes\n", 1, 0, false},
        {"supported but not run", kNone, kNone, kFile, "support_ha=yes\n", "runha=no\n", 0, 0, true},
        {"run but not supported", kNone, kNone, kFile, "support_ha=no\n", "runha=yes\n", 0, 0, true},
        {"another user's markers do not count", kUserFile, kNone, kUserFile, nullptr, nullptr, 0, 0, true},
        {"nor second names of root's file", kSecondName, kNone, kSecondName, nullptr, nullptr, 0, 0, true},
        {"nor another user's not-running marker", kNone, kUserFile, kFile, "support_ha=yes\n", "runha=yes\n", 1,
         1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Make("/tmp/.ha.running", c.running);
        Make("/tmp/.ha.not.running", c.notRunning);
        Make("/tmp/ha_role_active", c.activeRole);
        if (c.defaults != nullptr) Put(kDefaults, c.defaults);
        if (c.current != nullptr) Put(kCurrent, c.current);
        EXPECT_EQ(VLIBCHaIsActive(), c.isActive);
        EXPECT_EQ(VLIBCHaIsRunning(), c.isRunning);
        EXPECT_EQ(IsFile("/tmp/.ha.not.running"), c.notRunningFile);
        // The probes never write ".ha.running", so it is a regular file afterwards only when the
        // case itself made one.
        EXPECT_EQ(IsFile("/tmp/.ha.running"), c.running == kFile || c.running == kUserFile || c.running == kSecondName);
    }
}

}  // namespace
