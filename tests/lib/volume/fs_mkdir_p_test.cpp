// Directory path creation, in a private temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"
#include "support/test_files.h"

namespace {

// Fixes the umask at 022 for each test so created modes are predictable, and puts the process's
// previous mask back afterwards.
class MkdirP : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // umask returns the mask it replaces, which TearDown restores.
        savedMask_ = umask(022);
    }
    void TearDown() override {
        umask(savedMask_);
        TempDirTest::TearDown();
    }
    // Makes a one-byte regular file to stand in the way of a directory path.
    void MakeFile(const std::string& rel) const { std::ofstream(Path(rel)) << "x"; }
    static bool IsDir(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; after
        // a failed stat the zeroed struct gives 0.
        return st.st_mode & 07777;
    }

    mode_t savedMask_ = 0;
};

TEST_F(MkdirP, CreatesEveryMissingComponentAndPointsAtTheEnd) {
    const std::string path = Path("a/b/c/");
    const char* end = nullptr;
    // Arguments after the end pointer are the replace flag, uid, gid and mode; -1 leaves owner and
    // mode to the defaults.
    ASSERT_EQ(KESTFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), 0);
    // On success the end pointer sits on the terminating zero of the whole path, trailing slash
    // included.
    EXPECT_EQ(end, path.c_str() + path.size());
    EXPECT_TRUE(IsDir(Path("a/b/c")));
    EXPECT_EQ(ModeOf(Path("a/b")), 0755u);  // 0777 under the caller's umask
    // Existing directories are fine, and the end pointer is optional.
    EXPECT_EQ(KESTFSMkdirP(path.c_str(), nullptr, 0, -1, -1, -1), 0);
}

TEST_F(MkdirP, NonDirectoryInTheWay) {
    ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
    MakeFile("a/b");
    struct Case {
        std::string rel;
        int err;
        int code;
        size_t stopAt;  // offset of the end pointer within rel
    };
    // The pointer stops at offset 3 of rel in every case, just past the file "b". errno is ENOTDIR
    // when a component follows the file and EEXIST when the file is the last component, with or
    // without a trailing slash.
    const Case kCases[] = {
        {"a/b/c/", ENOTDIR, VLIB_ERR_NOT_DIRECTORY, 3},
        {"a/b", EEXIST, VLIB_ERR_EXISTS, 3},
        {"a/b/", EEXIST, VLIB_ERR_EXISTS, 3},
    };
    for (const Case& c : kCases) {
        const std::string path = Path(c.rel);
        const char* end = nullptr;
        // Cleared so a stale errno cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(KESTFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), -1) << c.rel;
        EXPECT_EQ(errno, c.err) << c.rel;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.rel;
        // The offset counts from the start of the full path: dir_, one slash, then rel.
        EXPECT_EQ(end, path.c_str() + dir_.size() + 1 + c.stopAt) << c.rel;
    }
    // With replace 0 the file is left where it was.
    EXPECT_FALSE(IsDir(Path("a/b")));
}

TEST_F(MkdirP, ReplaceRemovesTheNonDirectory) {
    ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
    MakeFile("a/b");
    // Replace flag 1 removes the file "b" and then makes both b and c.
    ASSERT_EQ(KESTFSMkdirP(Path("a/b/c/").c_str(), nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(Path("a/b/c")));
}

// Under umask 077, mkdir alone would give 0700, so 0775 on the new directories shows the mode is
// set outright.
TEST_F(MkdirP, GivenModeIsAppliedExactlyAndTheUmaskComesBack) {
    umask(077);
    ASSERT_EQ(mkdir(Path("old").c_str(), 0700), 0);
    // 0711 cannot come from mkdir under this umask, so any rewrite of the existing directory's
    // mode would show.
    ASSERT_EQ(chmod(Path("old").c_str(), 0711), 0);
    ASSERT_EQ(KESTFSMkdirP(Path("old/new/leaf").c_str(), nullptr, 0, -1, -1, 0775), 0);
    EXPECT_EQ(ModeOf(Path("old/new")), 0775u);
    EXPECT_EQ(ModeOf(Path("old/new/leaf")), 0775u);
    EXPECT_EQ(ModeOf(Path("old")), 0711u);  // existing directories keep theirs
    // umask returns the mask in force, so getting 077 back means the call restored the mask.
    EXPECT_EQ(umask(077), 077u);

    // Failing half-way restores the umask too.
    MakeFile("file");
    // Fails because "file" is a regular file and the replace flag is 0.
    EXPECT_EQ(KESTFSMkdirP(Path("file/x").c_str(), nullptr, 0, -1, -1, 0700), -1);
    EXPECT_EQ(umask(077), 077u);
}

TEST_F(MkdirP, CreatedDirectoriesGetTheOwnerAskedFor) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_EQ(mkdir(Path("pre").c_str(), 0755), 0);
    struct Case {
        std::string rel;
        int uid, gid;
        uid_t wantUid;
        gid_t wantGid;
    };
    const Case kCases[] = {
        {"pre/both/x", 1234, 5678, 1234, 5678},
        {"pre/user/x", 1234, -1, 1234, getegid()},
        {"pre/group/x", -1, 5678, geteuid(), 5678},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(KESTFSMkdirP(Path(c.rel).c_str(), nullptr, 0, c.uid, c.gid, -1), 0) << c.rel;
        // Checks the leaf and its parent, found by cutting the trailing "/x"; both were made by
        // this call.
        for (const std::string& created : {Path(c.rel), Path(c.rel).substr(0, Path(c.rel).size() - 2)}) {
            struct stat st {};
            ASSERT_EQ(stat(created.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.wantUid) << created;
            EXPECT_EQ(st.st_gid, c.wantGid) << created;
        }
    }
    struct stat pre {};
    ASSERT_EQ(stat(Path("pre").c_str(), &pre), 0);
    EXPECT_EQ(pre.st_uid, geteuid());  // not created here, not re-owned
}

TEST_F(MkdirP, CreationFailureIsAMkdirError) {
    // A 300-character component is longer than a file name may be, so mkdir itself fails.
    const std::string path = Path(std::string(300, 'n') + "/x");
    const char* end = nullptr;
    EXPECT_EQ(KESTFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_MKDIR);
    // The pointer stops two characters before the end, on the slash after the component that
    // failed.
    EXPECT_EQ(end, path.c_str() + path.size() - 2);
}

TEST_F(MkdirP, MissingOrEmptyPathIsABadParameter) {
    EXPECT_EQ(KESTFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    // Clears the record so the second check cannot pass on the first call's code.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KESTFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

}  // namespace
