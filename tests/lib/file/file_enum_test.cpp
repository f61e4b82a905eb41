/*
 * Exercises the lib/file enumeration helpers: reading a configuration file's section headers into
 * a string list, listing a directory by pattern and entry kind, matching one name against a
 * pattern, reading a file as lines, and the path checks for regular files, presence and root-owned
 * regular files. Fixture tests work in TempDirTest's per-test directory, building inputs with
 * Write and Path and collecting output in an SzListScope that Items reads back. Each failure is
 * checked both by the return value and by the code VLIBCErrGet reports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "support/test_files.h"
#include "support/test_lists.h"

namespace {

using FileEnum = TempDirTest;

// Takes the vector by value and sorts the copy, because directory order is not fixed. The expected
// names are written in byte order, so "#c.conf" comes before "a.conf".
std::vector<std::string> Sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

TEST_F(FileEnum, SectionsAreTheBracketedHeaders) {
    // The expected list shows which lines count as headers. "key=[not]", " [indented]" and
    // "[tail]x" are skipped, the inner blanks of "[ spaced ]" stay, "[a]b]" closes at its last
    // bracket, "[]" gives an empty name, and "[last]" needs no newline.
    const std::string path = Write("conf",
                                   "[general]\n"
                                   "key=[not]\n"
                                   " [indented]\n"
                                   "[ spaced ]  \t\n"
                                   "[tail]x\n"
                                   "[a]b]\n"
                                   "[]\n"
                                   "[last]");
    SzListScope list;
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "before"), 0);
    // The return of 6 counts only the headers this call added. "before" stays in front, so
    // sections are appended to what the list already holds.
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), list.addr()), 6);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"before", "general", " spaced ", "a]b", "", "last"}));
}

TEST_F(FileEnum, SectionHeaderOf1024BytesStopsTheListing) {
    const std::string fits = "[" + std::string(1020, 's') + "]\n";  // 1023 bytes
    // The first long header is 1 + 1020 + 1 + 1 = 1023 bytes with its newline and is listed. The
    // next one, with 1021 letters, reaches 1024 bytes and ends the listing, so "[after]" is never
    // read.
    const std::string path = Write("conf", "[one]\n" + fits + "[" + std::string(1021, 'l') + "]\n[after]\n");
    SzListScope list;
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0) << "no error code for the long line";
    ASSERT_EQ(list.count(), 2);
    EXPECT_STREQ(list[0], "one");
    EXPECT_EQ(std::string(list[1]), std::string(1020, 's'));

    // A missing file also returns -1 but sets VLIB_ERR_OPEN, which tells it apart from the
    // long-line stop.
    EXPECT_EQ(VLIBCFileEnumSection(Path("missing").c_str(), list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
}

TEST_F(FileEnum, DirListsTheWantedKindsMatchingThePattern) {
    Write("a.conf", "");
    Write("b.txt", "");
    Write("#c.conf", "");
    ASSERT_EQ(mkdir(Path("sub.conf").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("a.conf").c_str(), Path("link.conf").c_str()), 0);
    ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling.conf").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.conf").c_str(), 0600), 0);

    // The dangling link and the FIFO never appear. Flags 0 lists files, links to files and
    // directories alike, and ENUM_DIR_FILES drops the directory. The pattern is a case-sensitive
    // substring, and names starting with '#' are skipped.
    const struct {
        const char* pattern;
        int flags;
        std::vector<std::string> names;
    } kCases[] = {
        {nullptr, 0, {"#c.conf", "a.conf", "b.txt", "link.conf", "sub.conf"}},
        {nullptr, ENUM_DIR_FILES, {"#c.conf", "a.conf", "b.txt", "link.conf"}},
        {".conf", ENUM_DIR_FILES, {"a.conf", "link.conf"}},
        {".conf", ENUM_DIR_DIRS, {"sub.conf"}},
        {".conf", ENUM_DIR_DIRS | ENUM_DIR_FILES, {"a.conf", "link.conf", "sub.conf"}},
        {"CONF", 0, {}},
    };
    for (const auto& c : kCases) {
        SzListScope list;
        EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), c.pattern, list.addr(), c.flags), static_cast<int>(c.names.size()));
        EXPECT_EQ(Sorted(Items(list)), c.names) << (c.pattern ? c.pattern : "(null)") << " " << c.flags;
    }

    SzListScope list;
    EXPECT_EQ(VLIBCFileEnumDir(Path("missing").c_str(), nullptr, list.addr(), 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    // A flags value of -1 is refused as bad parameters, even on a readable directory.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, list.addr(), -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST(FileLineMatch, FindsThePatternAnywhereOutsideComments) {
    // A name matches when it holds the pattern anywhere, case-sensitively. A name starting with
    // '#' or ';' never matches, the empty pattern matches any other name, and flags -1 gives 0.
    const struct {
        const char* name;
        const char* pattern;
        int flags;
        int ret;
    } kCases[] = {
        {"pkg.conf", "conf", 0, 1}, {"pkg.conf", "pkg", 0, 1}, {"pkg.conf", "Conf", 0, 0},
        {"#pkg.conf", "conf", 0, 0}, {";pkg", "pkg", 0, 0},    {"x", "", 0, 1},
        {"x", "x", -1, 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(VLIBCFileLineMatch(c.name, c.pattern, c.flags), c.ret) << c.name;
}

TEST_F(FileEnum, ReadLinesSplitsLongLinesIntoPieces) {
    // The 2000-byte line comes back as a 1023-byte piece plus a 977-byte rest with its newline,
    // and 1023 + 977 = 2000. Newlines stay in the items, the empty line is "\n", and the
    // unterminated "last" is kept. Success returns 0, not a line count.
    const std::string path = Write("lines", std::string(2000, 'x') + "\n\nlast");
    SzListScope list;
    EXPECT_EQ(VLIBCFileReadLines(path.c_str(), list.addr()), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{std::string(1023, 'x'), std::string(977, 'x') + "\n", "\n",
                                                     "last"}));
    EXPECT_EQ(VLIBCFileReadLines(Path("missing").c_str(), list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    EXPECT_EQ(VLIBCFileReadLines(dir_.c_str(), list.addr()), -1) << "a directory reads with an error";
}

TEST_F(FileEnum, IsRegularFollowsLinks) {
    Write("file", "x");
    ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
    // Through the link the target is a regular file, so the answer is 1. A directory, a missing
    // path and null all give 0 rather than -1.
    EXPECT_EQ(VLIBCFileIsRegular(Path("file").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(Path("link").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(dir_.c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("missing").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

// Unlike VLIBCFileIsRegular, these checks look at the path itself. A dangling link counts as
// present, and neither a link to root's file nor a file chowned away from root counts as a regular
// file of root.
TEST_F(FileEnum, PresenceAndRootsRegularFilesDoNotFollowLinks) {
    Write("file", "x");
    Write("others", "x");
    ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
    // Run as root, as the tests are; a chown to another user is then possible.
    ASSERT_EQ(getuid(), 0u);
    ASSERT_EQ(chown(Path("others").c_str(), 1000, 1000), 0);
    struct Case { std::string path; bool present; bool rootRegular; };
    const Case cases[] = {
        {Path("file"), true, true},
        {Path("others"), true, false},   // another user's file is not trusted
        {Path("link"), true, false},     // a link to root's file is still a link
        {Path("dangling"), true, false}, // a dangling link is something there
        {dir_, true, false},
        {Path("missing"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathPresent(c.path.c_str()), c.present) << c.path;
        EXPECT_EQ(IsRegularFileOfRoot(c.path.c_str()), c.rootRegular) << c.path;
    }
    EXPECT_FALSE(PathPresent(nullptr));
    EXPECT_FALSE(IsRegularFileOfRoot(nullptr));
}

}  // namespace
