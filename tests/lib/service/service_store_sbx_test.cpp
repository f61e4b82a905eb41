// Runs inside the appliance sandbox: the store lives at fixed paths under
// /usr/kest/etc and /run.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/list/list.h"
#include "lib/service/json_ref.h"
#include "lib/service/service.h"
#include "support/test_files.h"
#include "support/test_lists.h"

namespace fs = std::filesystem;

namespace {

// The store reads three layers of service files from these directories: default, override and
// runtime, in order of rising precedence. When a key is in more than one layer, the runtime layer
// wins over the override, and the override wins over the default.
const std::string kDefaultDir = "/usr/kest/etc/kestservice.d";
const std::string kOverrideDir = "/usr/kest/etc/kestservice.override";
const std::string kRuntimeDir = "/run/kestservice/service";
// Enumeration moves default files it rejects into this quarantine directory, keeping their content
// unchanged. Reading a single service never moves anything here.
const std::string kErrorDir = kDefaultDir + "/error";

// This is the smallest default file these tests see accepted: it has "auto_start" and a non-empty
// "upstart" job list. A file with an empty job list is quarantined, and one without "init_job_map"
// is refused.
constexpr const char kValid[] = R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})";



// Prepends the required "init_job_map" member so each case writes only the members it tests. For
// example, DefaultFile(R"("auto_start":"yes")") yields
// {"init_job_map":{"upstart":["svc"]},"auto_start":"yes"}.
std::string DefaultFile(const std::string& members) {
    return R"({"init_job_map":{"upstart":["svc"]},)" + members + "}";
}

// Reads one list kind of a service into a fresh list. EXPECT_EQ records a failed call without
// returning, so a failure yields an empty vector plus a test failure.
std::vector<std::string> Info(const char* service, int kind) {
    SzListScope list;
    EXPECT_EQ(ServiceCfgConfigInfoGet(service, kind, list.addr()), 0);
    return Items(list);
}

class ServiceStore : public ::testing::Test {
protected:
    // The guard stops the suite from wiping these fixed directories outside the sandbox. Only the
    // default directory is recreated, so the override and runtime layers start absent. Clearing
    // the library error makes each later VLIBCErrGet check reflect only that test's own calls.
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        for (const std::string& dir : {kDefaultDir, kOverrideDir, kRuntimeDir}) fs::remove_all(dir);
        fs::create_directories(kDefaultDir);
        VLIBCErrSet(0, nullptr, 0);
    }
};

TEST_F(ServiceStore, EnumerationListsValidFilesAndQuarantinesInvalidOnes) {
    // The longest path taken is 254 characters: "<dir>/" is 28 of them.
    const std::string longest = std::string(222, 'l');
    // Adding 223 characters and ".cfg" to the 28-character prefix gives a path of 255 characters,
    // one past the longest. Such a file is neither listed nor quarantined.
    const std::string tooLong = std::string(223, 'm');
    WriteAll(kDefaultDir + "/a.cfg", kValid);
    WriteAll(kDefaultDir + "/b.cfg", "not json");
    // A name without the ".cfg" suffix is skipped, so its invalid content leaves it in place.
    WriteAll(kDefaultDir + "/c.txt", "not json either");
    // This file parses as JSON but has an empty "upstart" list, so it is quarantined just like the
    // unparsable b.cfg.
    WriteAll(kDefaultDir + "/d.cfg", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
    WriteAll(kDefaultDir + "/" + longest + ".cfg", kValid);
    WriteAll(kDefaultDir + "/" + tooLong + ".cfg", kValid);

    SzListScope paths;
    ASSERT_EQ(ServiceCfgEnum(paths.addr()), 0);
    std::vector<std::string> got = Items(paths);
    // The enumeration order is not asserted, so the result is sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{kDefaultDir + "/a.cfg", kDefaultDir + "/" + longest + ".cfg"}));

    EXPECT_EQ(ReadAll(kErrorDir + "/b.cfg"), "not json");
    EXPECT_TRUE(fs::exists(kErrorDir + "/d.cfg"));
    for (const char* gone : {"/b.cfg", "/d.cfg"}) EXPECT_FALSE(fs::exists(kDefaultDir + gone)) << gone;
    EXPECT_TRUE(fs::exists(kDefaultDir + "/c.txt"));
    // A name whose path would be cut is left alone rather than mistaken for another file.
    EXPECT_TRUE(fs::exists(kDefaultDir + "/" + tooLong + ".cfg"));

    // A second pass finds the quarantine directory already there and goes on.
    WriteAll(kDefaultDir + "/e.cfg", "[");
    SzListScope names;
    // ServiceEnum returns bare service names, without the directory or the ".cfg" suffix.
    ASSERT_EQ(ServiceEnum(names.addr()), 0);
    got = Items(names);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", longest}));
    EXPECT_TRUE(fs::exists(kErrorDir + "/e.cfg"));

    // A null output pointer fails with -1 and sets VLIB_ERR_BAD_PARAMETERS.
    EXPECT_EQ(ServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST_F(ServiceStore, EnumerationFailsWithoutTheDefaultDirectory) {
    fs::remove_all(kDefaultDir);
    SzListScope paths;
    EXPECT_EQ(ServiceCfgEnum(paths.addr()), -1);
    EXPECT_EQ(ServiceEnum(paths.addr()), -1);
    // The failed calls add nothing to the list.
    EXPECT_EQ(paths.count(), 0);
}

TEST_F(ServiceStore, UpperLayersReplaceTopLevelMembers) {
    WriteAll(kDefaultDir + "/nfs.cfg",
             DefaultFile(R"("auto_start":"yes","required_resource":{"volume":["v1"],"share":["s1"]})"));
    EXPECT_EQ(ServiceIsEnabled("nfs"), 1);

    // The override carries no "init_job_map". The merge still takes that member from the default,
    // so the service stays readable.
    WriteAll(kOverrideDir + "/nfs.cfg", R"({"auto_start":"no","required_resource":{"volume":["v2"]}})");
    int runkey = 0;
    ASSERT_EQ(ServiceCfgServiceRunkeyGet("nfs", &runkey), 0);
    EXPECT_EQ(runkey, SERVICE_RUNKEY_DISABLED);
    EXPECT_EQ(ServiceIsEnabled("nfs"), 0);
    // The override's "required_resource" replaces the default's whole.
    EXPECT_EQ(Info("nfs", SERVICE_CFG_INFO_VOLUME), std::vector<std::string>{"v2"});
    // "share" is gone even though the override never mentions it.
    EXPECT_EQ(Info("nfs", SERVICE_CFG_INFO_SHARE), std::vector<std::string>{});

    // The runtime layer outranks the override, so "yes" here beats the override's "no".
    WriteAll(kRuntimeDir + "/nfs.cfg", R"({"auto_start":"yes"})");
    ASSERT_EQ(ServiceCfgServiceRunkeyGet("nfs", &runkey), 0);
    EXPECT_EQ(runkey, SERVICE_RUNKEY_ENABLED);
    EXPECT_EQ(ServiceIsEnabled("nfs"), 1);

    // Reading merges in memory only.
    EXPECT_EQ(ReadAll(kOverrideDir + "/nfs.cfg"), R"({"auto_start":"no","required_resource":{"volume":["v2"]}})");
}

TEST_F(ServiceStore, RunKeyWordsIgnoreCaseAndAreCutToFiveCharacters) {
    struct Case {
        const char* members;
        int ret;
        int runkey;
        int enabled;
    };
    // The word is compared without regard to case, using only its first five characters. A "pause"
    // of "yes" turns an enabled service into PAUSED, but "auto_start":"no" wins over it. Any word
    // outside yes, no and pause, or a "pause" that is not a string, makes the call fail with
    // VLIB_ERR_BAD_CONTENT. ServiceIsEnabled answers 1 for both ENABLED and PAUSED.
    const Case cases[] = {
        {R"("auto_start":"YES","pause":"Yes")", 0, SERVICE_RUNKEY_PAUSED, 1},
        {R"("auto_start":"yes")", 0, SERVICE_RUNKEY_ENABLED, 1},
        {R"("auto_start":"Yes","pause":"no")", 0, SERVICE_RUNKEY_ENABLED, 1},
        {R"("auto_start":"no","pause":"yes")", 0, SERVICE_RUNKEY_DISABLED, 0},
        {R"("auto_start":"Pause")", 0, SERVICE_RUNKEY_PAUSED, 1},
        {R"("auto_start":"pauses")", 0, SERVICE_RUNKEY_PAUSED, 1},  // read as "pause"
        {R"("auto_start":"maybe")", -1, 0, 0},
        {R"("auto_start":"yes","pause":1)", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(c.members));
        // The error is reset for each case so the BAD_CONTENT check sees only this call.
        VLIBCErrSet(0, nullptr, 0);
        int runkey = 0;
        EXPECT_EQ(ServiceCfgServiceRunkeyGet("svc", &runkey), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(runkey, c.runkey);
        } else {
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_CONTENT);
        }
        EXPECT_EQ(ServiceIsEnabled("svc"), c.enabled);
    }
    // No "auto_start" can remain in a merge only when the default is refused.
    WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(R"("pause":"no")"));
    int runkey = 0;
    EXPECT_EQ(ServiceCfgServiceRunkeyGet("svc", &runkey), -1);
    EXPECT_EQ(ServiceIsEnabled("svc"), 0);
    // A null name and an unknown service both read as not enabled rather than as an error.
    EXPECT_EQ(ServiceIsEnabled(nullptr), 0);
    EXPECT_EQ(ServiceIsEnabled("absent"), 0);
}

TEST_F(ServiceStore, PackageFlagIsExactlyLowerCaseYes) {
    struct Case {
        const char* members;
        int package;
    };
    // Only the exact string "yes" counts. A different case, a trailing blank or a missing member
    // all read as 0.
    const Case cases[] = {
        {R"("auto_start":"yes","is_package":"yes")", 1},
        {R"("auto_start":"yes","is_package":"YES")", 0},
        {R"("auto_start":"yes","is_package":"yes ")", 0},
        {R"("auto_start":"yes")", 0},
    };
    for (const Case& c : cases) {
        WriteAll(kDefaultDir + "/pkg.cfg", DefaultFile(c.members));
        EXPECT_EQ(ServiceIsPackage("pkg"), c.package) << c.members;
    }
    EXPECT_EQ(ServiceIsPackage(nullptr), 0);
}

TEST_F(ServiceStore, StringValueIsCutToTheBufferAndMustBeAString) {
    WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(R"("auto_start":"yes","display_name":"Network File System")"));
    char value[8];
    // The eight-byte buffer takes seven characters plus the NUL, so "Network File System" is cut
    // to "Network". The call returns 1 when the member is found, 0 when it is absent, and -1 when
    // the member is not a string.
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "display_name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Network");
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "absent", value, sizeof value), 0);
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "init_job_map", value, sizeof value), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_CONTENT);
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "display_name", value, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

// The override "[1]" parses but is not an object, so a read deletes it. The runtime file does not
// parse at all, so it is kept and skipped. Only the default's members remain, printed in json-c's
// spaced format.
TEST_F(ServiceStore, NonObjectUpperLayersAreDeletedOnRead) {
    WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(R"("auto_start":"yes","display_name":"d")"));
    WriteAll(kOverrideDir + "/svc.cfg", "[1]");
    WriteAll(kRuntimeDir + "/svc.cfg", R"({"display_name":"r")");  // does not parse: kept, ignored

    JsonRef root(ServiceCfgRootObjectGet("svc"));
    ASSERT_TRUE(root);
    EXPECT_STREQ(json_object_to_json_string(root.get()),
                 R"({ "init_job_map": { "upstart": [ "svc" ] }, "auto_start": "yes", "display_name": "d" })");
    EXPECT_FALSE(fs::exists(kOverrideDir + "/svc.cfg"));
    EXPECT_TRUE(fs::exists(kRuntimeDir + "/svc.cfg"));

    // Setting a list over such a file fails once, having deleted it.
    WriteAll(kOverrideDir + "/svc.cfg", R"("text")");
    SzListScope list;
    ASSERT_GE(VLIBCSzListPush(list.addr(), "v"), 0);
    // The first set hits the non-object override, deletes it and fails. The retry finds no file
    // and succeeds.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_VOLUME, list.get()), -1);
    EXPECT_FALSE(fs::exists(kOverrideDir + "/svc.cfg"));
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_VOLUME, list.get()), 0);
}

TEST_F(ServiceStore, InvalidDefaultIsRefusedButNotMovedWhenRead) {
    WriteAll(kDefaultDir + "/bad.cfg", R"({"auto_start":"yes"})");
    // The default lacks "init_job_map", so it is refused. Refusal on read leaves the file where it
    // is and creates no quarantine directory.
    EXPECT_EQ(ServiceCfgLayerObjectGet("bad", SERVICE_CFG_LAYER_DEFAULT), nullptr);
    EXPECT_EQ(ServiceCfgRootObjectGet("bad"), nullptr);
    EXPECT_EQ(ServiceCfgRootObjectGet("absent"), nullptr);
    EXPECT_TRUE(fs::exists(kDefaultDir + "/bad.cfg"));
    EXPECT_FALSE(fs::exists(kErrorDir));

    // An absent upper layer reads as an empty object.
    JsonRef runtime(ServiceCfgLayerObjectGet("bad", SERVICE_CFG_LAYER_RUNTIME));
    ASSERT_TRUE(runtime);
    EXPECT_EQ(json_object_object_length(runtime.get()), 0);
    // Layer numbers past the runtime layer are rejected.
    EXPECT_EQ(ServiceCfgLayerObjectGet("bad", 3), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST_F(ServiceStore, CustomListIsWrittenAtTheTopOfTheRuntimeFile) {
    WriteAll(kDefaultDir + "/pkg.cfg",
             DefaultFile(R"("auto_start":"yes","required_resource":{"custom":["from-default"]})"));
    WriteAll(kRuntimeDir + "/pkg.cfg", R"({"state":"up"})");
    SzListScope list;
    ASSERT_GE(VLIBCSzListPush(list.addr(), "kos-upgrade"), 0);
    ASSERT_GE(VLIBCSzListPush(list.addr(), "alpha"), 0);

    // The umask is restored before the assert so a failure cannot leave it changed for later
    // tests. The resulting 0644 mode shows the file's mode does not follow the 077 umask, which
    // would have given 0600.
    const mode_t old = umask(077);
    const int ret = ServiceCfgConfigInfoSet("pkg", SERVICE_CFG_INFO_CUSTOM, list.get());
    umask(old);
    ASSERT_EQ(ret, 0);
    // The list is appended after the runtime file's existing members and written with two-space
    // indentation.
    EXPECT_EQ(ReadAll(kRuntimeDir + "/pkg.cfg"),
              "{\n  \"state\":\"up\",\n  \"custom\":[\n    \"kos-upgrade\",\n    \"alpha\"\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(stat((kRuntimeDir + "/pkg.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the top-level array is this kind; the default's nested one is another list.
    EXPECT_EQ(Info("pkg", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"kos-upgrade", "alpha"}));
    // The custom list is written to the runtime layer only. No override file is created.
    EXPECT_FALSE(fs::exists(kOverrideDir + "/pkg.cfg"));

    SzListScope empty;
    // Both an empty list and a null list remove the "custom" member and keep the rest of the file.
    ASSERT_EQ(ServiceCfgConfigInfoSet("pkg", SERVICE_CFG_INFO_CUSTOM, empty.get()), 0);
    EXPECT_EQ(ReadAll(kRuntimeDir + "/pkg.cfg"), "{\n  \"state\":\"up\"\n}");
    ASSERT_EQ(ServiceCfgConfigInfoSet("pkg", SERVICE_CFG_INFO_CUSTOM, list.get()), 0);
    ASSERT_EQ(ServiceCfgConfigInfoSet("pkg", SERVICE_CFG_INFO_CUSTOM, nullptr), 0);
    EXPECT_EQ(ReadAll(kRuntimeDir + "/pkg.cfg"), "{\n  \"state\":\"up\"\n}");
    EXPECT_EQ(Info("pkg", SERVICE_CFG_INFO_CUSTOM), std::vector<std::string>{});
}

TEST_F(ServiceStore, RuntimeDirectoryIsCreatedForTheFirstWrite) {
    WriteAll(kDefaultDir + "/pkg.cfg", DefaultFile(R"("auto_start":"yes")"));
    // Even where a stray file stands in its way.
    fs::remove_all("/run/kestservice");
    // A plain file at the parent path is replaced, so the runtime directory can still be created
    // for the write.
    WriteAll("/run/kestservice", "stray");
    SzListScope list;
    ASSERT_GE(VLIBCSzListPush(list.addr(), "x"), 0);
    ASSERT_EQ(ServiceCfgConfigInfoSet("pkg", SERVICE_CFG_INFO_CUSTOM, list.get()), 0);
    EXPECT_EQ(ReadAll(kRuntimeDir + "/pkg.cfg"), "{\n  \"custom\":[\n    \"x\"\n  ]\n}");
}

TEST_F(ServiceStore, VolumeListReadsEachStringOnceAndSkipsOtherTypes) {
    WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(R"("auto_start":"yes",)"
                                                   R"("required_resource":{"volume":["v1","v1",3,"v2"]})"));
    SzListScope list;
    // Entries already in the list are kept and not added twice. The read skips the repeated "v1",
    // the number 3 and the existing "v2", so the list ends as {"v2","v1"}.
    ASSERT_GE(VLIBCSzListPush(list.addr(), "v2"), 0);
    ASSERT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_VOLUME, list.addr()), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"v2", "v1"}));
    // No "required_resource" at all: nothing added, no failure.
    EXPECT_EQ(Info("svc", SERVICE_CFG_INFO_SYSV), std::vector<std::string>{});

    // Kind 3 is rejected for a get and 512 for a set, as is an unknown service.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", 3, list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", 512, list.get()), -1);
    EXPECT_EQ(ServiceCfgConfigInfoGet("absent", SERVICE_CFG_INFO_VOLUME, list.addr()), -1);
}

TEST_F(ServiceStore, VolumeListSetReplacesANonObjectParentInTheOverride) {
    WriteAll(kDefaultDir + "/svc.cfg", DefaultFile(R"("auto_start":"yes","required_resource":{"share":["s"]})"));
    WriteAll(kOverrideDir + "/svc.cfg", R"({"auto_start":"no","required_resource":"junk"})");
    SzListScope list;
    // A "required_resource" that is not an object makes the read fail with BAD_CONTENT.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_VOLUME, list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_CONTENT);

    ASSERT_GE(VLIBCSzListPush(list.addr(), "/volume1"), 0);
    // Unlike the custom list, the volume list is written to the override layer. The string "junk"
    // is replaced by an object holding only "volume", and json-c's plain output escapes "/" as
    // "\/".
    ASSERT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_VOLUME, list.get()), 0);
    JsonRef written(json_object_from_file((kOverrideDir + "/svc.cfg").c_str()));
    ASSERT_TRUE(written);
    EXPECT_STREQ(json_object_to_json_string_ext(written.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"auto_start":"no","required_resource":{"volume":["\/volume1"]}})");
    EXPECT_EQ(Info("svc", SERVICE_CFG_INFO_VOLUME), std::vector<std::string>{"/volume1"});
    EXPECT_FALSE(fs::exists(kRuntimeDir + "/svc.cfg"));
}

}  // namespace
