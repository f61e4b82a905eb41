// Runs inside the appliance sandbox: writes the real /tmp/update.progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "updater/runtime/report.h"

namespace {

// Read in binary and whole, so the padding spaces are compared exactly.
std::string Progress() {
    std::ifstream in(kProgressFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each entry is written from the start of the file and padded with spaces to twelve characters, so
// a shorter entry fully replaces a longer one. Values above 100 are capped at 100 (150 becomes
// 100), while negative values are kept.
TEST(Progress, EntriesOverwriteTheStartAndValuesAreCapped) {
    ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
    // Removed first so the first step cannot see content from an earlier run.
    unlink(kProgressFile);
    struct Step { char stage; int value; const char* file; };
    const Step kSteps[] = {
        {'P', 100, "P:100:      "},
        {'R', 0, "R:0:        "},
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
    };
    for (const Step& step : kSteps) {
        UPDTProgressWrite(step.stage, step.value);
        EXPECT_EQ(Progress(), step.file) << step.stage << step.value;
    }
}

TEST(Progress, LockedWriterGivesUpWhileAnotherProcessHoldsTheLock) {
    const char* path = "/tmp/locked";
    ASSERT_EQ(UPDTFileWriteLocked(path, "first", true), 0);
    int fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // flock locks belong to the open file description: a second open conflicts.
    EXPECT_EQ(UPDTFileWriteLocked(path, "later", false), -2);
    EXPECT_EQ(UPDTFileWriteLocked(path, "later", true), -2);
    close(fd);
    EXPECT_EQ(UPDTFileWriteLocked(path, "x", true), 0);
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    // The write replaces bytes from the start without truncating: "x" over "first" leaves "xirst".
    EXPECT_EQ(content, "xirst");
    EXPECT_EQ(UPDTFileWriteLocked("/tmp/no/such/dir", "x", true), -1);
}

}  // namespace
