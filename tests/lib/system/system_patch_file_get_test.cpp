/*
 * Checks SystemPatchFileGet, which fills a caller-given table of fixed-width name rows with the
 * regular files of a directory and reports how many rows it wrote. The fixture rebuilds one
 * directory per case from lists of files and subdirectories. The sorted listing is then compared
 * with the expected names. The cases pin the table's capacity, the longest name a row takes, the
 * names that are skipped without using a row, that symbolic links are never listed, and the return
 * codes for null arguments and a directory that cannot be opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/system/system.h"
#include "support/test_files.h"

namespace {

using Names = std::vector<std::string>;

// Gives n distinct names, file0 to file(n-1), to fill the table to an exact count; n = 0 gives an
// empty list.
Names Numbered(int n) {
    Names names;
    for (int i = 0; i < n; ++i) names.push_back("file" + std::to_string(i));
    return names;
}

// Takes a by value, so appending b leaves the caller's list unchanged.
Names Plus(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Names the function must skip; since 32 other files plus all of these still succeed, a skipped
// name takes no row.
const Names kExcluded = {"hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestrova.sig",
                         "RedBoot.msys"};

class PatchDir : public TempDirTest {
protected:
    // Writes each file with one byte and makes each directory empty, all directly inside dir_.
    void Fill(const Names& files, const Names& dirs) {
        for (const std::string& f : files) std::ofstream(dir_ + "/" + f) << "x";
        for (const std::string& d : dirs) std::filesystem::create_directory(dir_ + "/" + d);
    }
};

TEST_F(PatchDir, ListsRegularFilesButTheExcludedOnesWithinTheTable) {
    struct Case {
        const char* what;
        Names files;
        Names dirs;
        int ret;
        Names listed;  // in any order
    };
    // The cases imply 32 rows: 32 names fit and a 33rd returns -7. A 63-character name fits a row
    // but 64 does not, as each row must also hold the terminating zero. Exclusion matches whole
    // names only, so "hda1.tgz.bak" is listed.
    const Case kCases[] = {
        {"excluded names and directories are left out", Plus(kExcluded, {"zImage", "rd.gz", "hda1.tgz.bak"}),
         {"packages", "texts"}, 0, {"hda1.tgz.bak", "rd.gz", "zImage"}},
        {"a full table, the excluded names take no place", Plus(Numbered(32), kExcluded), {}, 0, Numbered(32)},
        {"one file more than the table holds", Numbered(33), {}, -7, {}},
        {"a name of 63 characters fits", {std::string(63, 'n')}, {}, 0, {std::string(63, 'n')}},
        {"a name of 64 characters is refused", {"zImage", std::string(64, 'n')}, {}, -7, {}},
        {"an empty patch", {}, {}, 0, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, so files from an earlier case never show up.
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        Fill(c.files, c.dirs);

        // The row count follows the row width, so the table stays 2048 bytes; sizeof table passes
        // that byte size, not a row count.
        char table[2048 / kSystemPatchNameSize][kSystemPatchNameSize];
        // Starts at -1 so a count left unwritten would not pass as 0.
        int count = -1;
        EXPECT_EQ(SystemPatchFileGet(dir_.c_str(), table, sizeof table, &count), c.ret);
        // On failure neither the table nor the count is checked.
        if (c.ret != 0) continue;
        // Each row becomes a string up to its terminating zero, and only the first count rows are
        // read.
        Names listed(table, table + count);
        std::sort(listed.begin(), listed.end());
        Names expected = c.listed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
    }
}

// One link points at a listed file inside the directory and one at a file outside it; neither is
// listed, so a link is judged as a link, not by its target.
TEST_F(PatchDir, ALinkIsNoRegularFileWhereverItPoints) {
    Fill({"zImage"}, {});
    const std::string outside = dir_ + ".outside";  // beside the patch directory
    std::ofstream(outside) << "a file of the system";
    std::filesystem::create_symlink("zImage", dir_ + "/rd.gz");
    std::filesystem::create_symlink(outside, dir_ + "/stolen");
    char table[4][kSystemPatchNameSize];
    int count = -1;
    EXPECT_EQ(SystemPatchFileGet(dir_.c_str(), table, sizeof table, &count), 0);
    // The outside file lies beside dir_, so it is removed here by hand.
    std::filesystem::remove(outside);
    // std::max keeps the range valid if count stayed -1 or came back negative.
    EXPECT_EQ(Names(table, table + std::max(count, 0)), Names{"zImage"});
}

// Any null argument gives -1; a directory that cannot be opened gives -5.
TEST_F(PatchDir, RefusesMissingArgumentsAndUnreadableDirectories) {
    char table[2][kSystemPatchNameSize];
    int count = 0;
    EXPECT_EQ(SystemPatchFileGet(nullptr, table, sizeof table, &count), -1);
    EXPECT_EQ(SystemPatchFileGet(dir_.c_str(), nullptr, sizeof table, &count), -1);
    EXPECT_EQ(SystemPatchFileGet(dir_.c_str(), table, sizeof table, nullptr), -1);
    EXPECT_EQ(SystemPatchFileGet((dir_ + "/missing").c_str(), table, sizeof table, &count), -5);
}

}  // namespace
