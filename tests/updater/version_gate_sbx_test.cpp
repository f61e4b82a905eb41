// Runs inside the appliance sandbox: the gate writes /tmp/update.message and
// /var/log/kestupdate.log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/checks/version_gate.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {



// Builds a VERSION body of key="value" lines. productversion is added only when given, and extra
// text is appended as is.
std::string Version(const std::string& major, const std::string& minor, const std::string& build,
                    const std::string& product = "", const std::string& extra = "") {
    std::string v = "majorversion=\"" + major + "\"\nminorversion=\"" + minor + "\"\nbuildphase=\"0\"\n" +
                    "buildnumber=\"" + build + "\"\n";
    if (!product.empty()) v += "productversion=\"" + product + "\"\n";
    return v + extra;
}

// Distinct values 1 to 4 let a test tell which field received which key; the index size must read
// back as 3.
const std::string kSizes =
    "extractsize=\"1\"\npackageextractsize=\"2\"\nindexdbextractsize=\"3\"\nkesthdpackimgextractsize=\"4\"\n";

class VersionGate : public ::testing::Test {
protected:
    // Clears /t and both output files before each test, so nothing written by an earlier test is
    // mistaken for output of this one.
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        fs::remove_all("/t");
        unlink("/tmp/update.message");
        unlink("/var/log/kestupdate.log");
    }
};

SysVersionInfo Sys(int major, int minor, int build, const char* product = "6.2") {
    SysVersionInfo s{};
    s.major = major;
    s.minor = minor;
    // minor % 100 folds minor 102 into 602, the same as minor 2, matching what the system reader
    // is expected to compute.
    s.combined = major * 100 + minor % 100;
    s.buildNumber = build;
    snprintf(s.productVersion, sizeof s.productVersion, "%s", product);
    return s;
}

// Only major, build and product version are set; combined stays 0.
PatchVersionInfo Patch(int major, int build) {
    PatchVersionInfo p{};
    p.major = major;
    p.buildNumber = build;
    snprintf(p.productVersion, sizeof p.productVersion, "7.0");
    return p;
}

// Without a network install the release table is consulted first, giving code 20 and a message
// file. Then the patch build must be higher than the system build, and an equal build is allowed
// only by a network install or allowEqual. A lower build still fails with code 10 under both.
// System 1.9 has combined 109, below the first table step, yet gets 13, so the major-1 check
// precedes the table too.
TEST_F(VersionGate, RefusesByTheRulesInOrder) {
    struct Case { int sysMajor, sysMinor, sysBuild, patchMajor, patchBuild, network, allowEqual, ret, code;
                  const char* message; };
    const Case kCases[] = {
        {2, 0, 100, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 2.1 first."},
        {2, 1, 100, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 4.3 first."},
        {4, 2, 100, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 4.3 first."},
        {4, 3, 100, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 5.0 first."},
        {4, 99, 100, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 5.0 first."},
        {5, 0, 5564, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 5.2-5565 first."},
        {5, 2, 5565, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 6.0-7321 first."},
        {6, 0, 7320, 7, 9000, 0, 0, -1, 20, "Please upgrade to KOS 6.0-7321 first."},
        {6, 0, 7320, 7, 9000, 1, 0, 0, 0, nullptr},    // a network install skips the release table
        {6, 2, 7321, 7, 7321, 0, 0, -1, 10, nullptr},  // equal build on an ordinary update
        {6, 2, 7321, 7, 7321, 1, 0, 0, 0, nullptr},
        {6, 2, 7321, 7, 7321, 0, 1, 0, 0, nullptr},
        {6, 2, 7321, 7, 7320, 1, 1, -1, 10, nullptr},
        {6, 2, 7321, 7, 7322, 0, 0, 0, 0, nullptr},
        {1, 9, 9000, 7, 9999, 0, 0, -1, 13, nullptr},
        {6, 2, 100, 1, 9999, 0, 0, -1, 13, nullptr},   // major 1 decides before any build rule
    };
    for (const Case& c : kCases) {
        // Only refusals that carry a message write the file, so it is removed before each case and
        // checked for absence otherwise.
        unlink("/tmp/update.message");
        const SysVersionInfo sys = Sys(c.sysMajor, c.sysMinor, c.sysBuild);
        const PatchVersionInfo patch = Patch(c.patchMajor, c.patchBuild);
        int code = 0;
        EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, c.network, c.allowEqual, &code), c.ret)
            << c.sysMajor << "." << c.sysMinor << "-" << c.sysBuild;
        EXPECT_EQ(code, c.code) << c.sysMajor << "." << c.sysMinor << "-" << c.sysBuild;
        if (c.message != nullptr) {
            EXPECT_EQ(ReadAll("/tmp/update.message"), std::string("extramsg=\"") + c.message + "\"\n");
        } else {
            EXPECT_FALSE(fs::exists("/tmp/update.message"));
        }
    }
}

TEST_F(VersionGate, UpdateLogNamesBothVersionsInEitherForm) {
    SysVersionInfo sys = Sys(6, 2, 23739, "6.2");
    PatchVersionInfo patch = Patch(7, 40000);
    int code = 0;
    ASSERT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &code), 0);
    sys = Sys(6, 2, 23739, "");
    patch.productVersion[0] = '\0';
    ASSERT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &code), 0);
    const std::string log = ReadAll("/var/log/kestupdate.log");
    EXPECT_NE(log.find("\tUpgrade from version 6.2.23739 to version 7.0.40000\n"), std::string::npos) << log;
    // With both product versions empty, the system side is written from its numeric fields as
    // 6.2.0.23739, and the patch side has nothing before the dot.
    EXPECT_NE(log.find("\tUpgrade from version 6.2.0.23739 to version .40000\n"), std::string::npos) << log;
}

// Reads etc.defaults/VERSION and kestinfo.conf under the given root. A zero build, major 0, a
// missing major or build, or an over-long major give code 6, and a missing unique key gives code
// 8. osName is expected filled even though neither file carries an os_name key.
TEST_F(VersionGate, SystemRecordReader) {
    struct Case { const char* name; std::string version; std::string info; int ret, code, combined; };
    const std::string unique = "unique=\"kest_x86\"\n";
    const Case kCases[] = {
        {"valid", Version("6", "2", "7321", "6.2"), unique, 0, 0, 602},
        {"minor 102", Version("6", "102", "7321"), unique, 0, 0, 602},
        {"build 0", Version("6", "2", "0"), unique, -1, 6, 0},
        {"major 0 minor 99", Version("0", "99", "7321"), unique, -1, 6, 0},
        {"no unique", Version("6", "2", "7321"), "os_name=\"KOS\"\n", -1, 8, 0},
        {"no major", "minorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", unique, -1, 6, 0},
        {"major too long", Version("12345", "2", "7321"), unique, -1, 6, 0},
        {"no build", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n", unique, -1, 6, 0},
    };
    for (const Case& c : kCases) {
        // Every case starts from an empty tree, so a key from the previous case cannot complete
        // this one.
        fs::remove_all("/t");
        WriteAll("/t/etc.defaults/VERSION", c.version);
        WriteAll("/t/etc.defaults/kestinfo.conf", c.info);
        SysVersionInfo info{};
        int code = 0;
        EXPECT_EQ(GetSysVersionInfo("/t", &info, &code), c.ret) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.ret == 0) {
            EXPECT_EQ(info.combined, c.combined) << c.name;
            EXPECT_STREQ(info.osName, "KOS") << c.name;
        }
    }
}

// Reads only VERSION under the root. An empty file, a missing size key or build 0 give code 7; a
// missing unique key, or one of 129 characters, gives code 9. productversion is optional, and
// combined is computed as 700.
TEST_F(VersionGate, PatchRecordReader) {
    struct Case { const char* name; std::string version; int ret, code; };
    const std::string unique = "unique=\"kest_x86\"\n";
    const Case kCases[] = {
        {"valid", unique + Version("7", "0", "40000", "7.0") + kSizes, 0, 0},
        {"empty file", "", -1, 7},
        {"no unique", Version("7", "0", "40000") + kSizes, -1, 9},
        {"unique over 128", "unique=\"" + std::string(129, 'u') + "\"\n" + Version("7", "0", "1") + kSizes, -1, 9},
        {"no product version", unique + Version("7", "0", "40000") + kSizes, 0, 0},
        {"no index size", unique + Version("7", "0", "40000") +
                              "extractsize=\"1\"\npackageextractsize=\"2\"\nkesthdpackimgextractsize=\"4\"\n", -1, 7},
        {"build 0", unique + Version("7", "0", "0") + kSizes, -1, 7},
    };
    for (const Case& c : kCases) {
        fs::remove_all("/t");
        WriteAll("/t/VERSION", c.version);
        PatchVersionInfo info{};
        int code = 0;
        EXPECT_EQ(GetPatchVersionInfo("/t", &info, &code), c.ret) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.ret == 0) {
            EXPECT_EQ(info.combined, 700);
            EXPECT_EQ(info.indexDbExtractSize, 3);
        }
    }
}

TEST_F(VersionGate, PatchFileMustBeARegularFileTheOwnerCanRead) {
    const std::string good = "unique=\"u\"\n" + Version("7", "0", "40000") + kSizes;
    fs::create_directories("/t/dir/VERSION");
    WriteAll("/t/unreadable/VERSION", good);
    // Mode 0044 leaves the owner without the read bit.
    chmod("/t/unreadable/VERSION", 0044);
    // A directory named VERSION, an owner-unreadable file and an absent file are all refused with
    // code 7.
    for (const char* dir : {"/t/dir", "/t/unreadable", "/t/missing"}) {
        PatchVersionInfo info{};
        int code = 0;
        EXPECT_EQ(GetPatchVersionInfo(dir, &info, &code), -1) << dir;
        EXPECT_EQ(code, 7) << dir;
    }
}

TEST_F(VersionGate, ModelMatchIgnoresLetterCase) {
    SysVersionInfo sys = Sys(6, 2, 1);
    snprintf(sys.unique, sizeof sys.unique, "KEST_x86_64_DS1821p");
    EXPECT_EQ(CheckModelMatch(&sys, "kest_X86_64_ds1821P"), 0);
    // Case is ignored, but the patch name lacking the final letter is no match.
    EXPECT_EQ(CheckModelMatch(&sys, "kest_x86_64_ds1821"), -1);
}

TEST_F(VersionGate, SmallUpdateComparesOnlyTheModel) {
    // The system files go under the real /etc.defaults, outside the /t tree the fixture clears.
    WriteAll("/etc.defaults/VERSION", Version("6", "2", "7321", "6.2"));
    WriteAll("/etc.defaults/kestinfo.conf", "unique=\"kest_x86\"\n");
    WriteAll("/t/same/VERSION", "unique=\"KEST_X86\"\n");
    WriteAll("/t/other/VERSION", "unique=\"kest_arm\"\n");
    WriteAll("/t/none/VERSION", "majorversion=\"7\"\n");
    int code = 0;
    EXPECT_EQ(CheckSmallUpdateUnique("/t/same", &code), 0);
    // Another model, a file without a unique key and a missing file all give code 12.
    for (const char* dir : {"/t/other", "/t/none", "/t/missing"}) {
        code = 0;
        EXPECT_EQ(CheckSmallUpdateUnique(dir, &code), -1) << dir;
        EXPECT_EQ(code, 12) << dir;
    }
}

}  // namespace
