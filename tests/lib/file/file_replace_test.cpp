/*
 * Checks ReplaceFileAtomically and RemoveStaleReplacements. ReplaceFileAtomically gives a writer
 * callback a ReplacementFile whose stream takes the new content, and the file takes the target's
 * place only when the callback returns true. RemoveStaleReplacements deletes leftover temporaries
 * beside a target. The tests show that a mode set through the stream survives, that a link at the
 * target is replaced rather than written through, and that each failure keeps the old file and
 * leaves no temporary. They also show which names count as stale temporaries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "lib/errors/errors.h"
#include "lib/file/file_replace.h"
#include "support/test_files.h"

KEST_LOG_TAG("file_replace_test");

namespace {

class ReplaceFileAtomicallyTest : public TempDirTest {};

// fputs returns a non-negative value on success, so this turns a write failure into a false
// return.
bool WriteText(const ReplacementFile& file, const char* text) { return fputs(text, file.stream) >= 0; }

TEST_F(ReplaceFileAtomicallyTest, NewContentTakesThePlaceAndNoTemporaryStays) {
    const std::string target = Write("conf", "old\n");
    const int ret = ReplaceFileAtomically(target.c_str(), [](const ReplacementFile& file) {
        return WriteText(file, "new\n") && fchmod(fileno(file.stream), 0640) == 0;
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(Read("conf"), "new\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), std::set<std::string>{"conf"});
}

TEST_F(ReplaceFileAtomicallyTest, ALinkInThePlaceIsReplacedNotFollowed) {
    const std::string victim = Write("victim", "keep");
    ASSERT_EQ(symlink(victim.c_str(), Path("conf").c_str()), 0);
    EXPECT_EQ(ReplaceFileAtomically(Path("conf").c_str(), [](const ReplacementFile& f) { return WriteText(f, "new"); }),
              0);
    EXPECT_EQ(Read("victim"), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(Path("conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Read("conf"), "new");
}

TEST_F(ReplaceFileAtomicallyTest, AnyFailureLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        const char* target;  // under the test directory
        bool writerFails;
        int error;
    };
    // A writer that gives up sets its own code, which is what the caller sees. A missing parent
    // directory fails at open, and a non-empty directory at the target fails at rename.
    const Case kCases[] = {
        {"writer gives up", "conf", true, VLIB_ERR_BAD_CONTENT},
        {"directory missing", "missing/conf", false, VLIB_ERR_OPEN},
        {"a directory in the place", "dir", false, VLIB_ERR_RENAME},
    };
    for (const Case& c : kCases) {
        Write("conf", "old\n");
        Write("dir/inside", "x");
        const bool fails = c.writerFails;
        const int ret = ReplaceFileAtomically(Path(c.target).c_str(), [fails](const ReplacementFile& file) {
            WriteText(file, "new\n");
            if (fails) VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
            return !fails;
        });
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), c.error) << c.name;
        EXPECT_EQ(Read("conf"), "old\n") << c.name;
        EXPECT_EQ(Entries(), (std::set<std::string>{"conf", "dir"})) << c.name;
        EXPECT_EQ(Read("dir/inside"), "x") << c.name;
    }
}

}  // namespace

TEST_F(ReplaceFileAtomicallyTest, StaleTemporariesOfThisUserAndNameAreRemovedNothingElse) {
    for (const char* name : {"conf", "conf.Ab3dE9", "conf.Zz0000", "conf.Ab3dE", "conf.Ab3dE9x", "conf.Ab-dE9",
                             "other.Ab3dE9"})
        Write(name, "x");
    ASSERT_EQ(symlink(Path("other.Ab3dE9").c_str(), Path("conf.Lnk000").c_str()), 0);
    ASSERT_EQ(mkdir(Path("conf.Dir000").c_str(), 0755), 0);
    // Only regular files named "conf." plus exactly six letters or digits are removed. Five or
    // seven characters, a '-', another prefix, a link and a directory all stay.
    RemoveStaleReplacements(Path("conf").c_str());
    EXPECT_EQ(Entries(), (std::set<std::string>{"conf", "conf.Ab3dE", "conf.Ab3dE9x", "conf.Ab-dE9", "other.Ab3dE9",
                                                "conf.Lnk000", "conf.Dir000"}));
}
