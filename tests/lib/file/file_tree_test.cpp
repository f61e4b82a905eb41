/*
 * Checks ClearUnlessRootDirectory against one planted entry per case of kPlants. The call answers
 * kReady for a directory it leaves in place, kAbsent when nothing is there, kCleared after
 * removing what was at the path, and kFailed when it refuses. After each call only a kReady path
 * still exists. The file behind every planted link always survives, showing removal never follows
 * links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/file/file.h"
#include "support/test_files.h"

namespace {

using RootDir = TempDirTest;

struct PlantCase {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> plant;
    RootDirectory expected;
};

// `outside` holds a file a planted link points at: it must survive every case.
const PlantCase kPlants[] = {
    {"nothing", [](const std::string&, const std::string&) {}, RootDirectory::kAbsent},
    {"root's folder", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0755); WriteAll(p + "/kept", "x"); },
     RootDirectory::kReady},
    {"link to a folder", [](const std::string& p, const std::string& o) { (void)symlink(o.c_str(), p.c_str()); },
     RootDirectory::kCleared},
    {"regular file", [](const std::string& p, const std::string&) { WriteAll(p, "x"); }, RootDirectory::kCleared},
    {"root's folder anyone may write",
     [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0777); chmod(p.c_str(), 0777); },
     RootDirectory::kCleared},
    {"another user's tree with a link out of it",
     [](const std::string& p, const std::string& o) {
         WriteAll(p + "/a/b/c", "deep");
         (void)symlink(o.c_str(), (p + "/a/out").c_str());
         (void)symlink((o + "/precious").c_str(), (p + "/a/b/file-link").c_str());
         (void)chown(p.c_str(), 1000, 1000);
     },
     RootDirectory::kCleared},
};

TEST_F(RootDir, LeavesRootsFolderAndRemovesAnythingElseWithoutFollowingLinks) {
    // Ownership is what separates root's folder from another user's tree, so the test stops unless
    // run as root.
    ASSERT_EQ(geteuid(), 0u) << "needs root to tell owners apart";
    for (const PlantCase& c : kPlants) {
        SCOPED_TRACE(c.what);
        const std::string path = Path(std::string("target-") + c.what);
        const std::string outside = Path(std::string("outside-") + c.what);
        // The outside file is written before planting, so any removal that followed a link would
        // delete it.
        WriteAll(outside + "/precious", "keep me");
        c.plant(path, outside);

        EXPECT_EQ(ClearUnlessRootDirectory(path.c_str()), c.expected);
        struct stat st {};
        const bool present = lstat(path.c_str(), &st) == 0;
        EXPECT_EQ(present, c.expected == RootDirectory::kReady);
        if (c.expected == RootDirectory::kReady) {
            EXPECT_EQ(ReadAll(path + "/kept"), "x");
        }
        EXPECT_EQ(ReadAll(outside + "/precious"), "keep me");
    }
}

// A tree 80 directories deep owned by another user is refused with kFailed, and so is a null path.
TEST_F(RootDir, ATreeDeeperThanItCouldHaveMadeIsRefused) {
    std::string deep = Path("deep");
    std::string leaf = deep;
    for (int i = 0; i < 80; ++i) leaf += "/d";
    std::filesystem::create_directories(leaf);
    ASSERT_EQ(chown(deep.c_str(), 1000, 1000), 0);
    EXPECT_EQ(ClearUnlessRootDirectory(deep.c_str()), RootDirectory::kFailed);
    EXPECT_EQ(ClearUnlessRootDirectory(nullptr), RootDirectory::kFailed);
}

}  // namespace
