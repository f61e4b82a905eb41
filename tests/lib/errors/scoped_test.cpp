/*
 * Tests the scope guards in a temporary directory. SavedDirScope goes back to the saved directory
 * itself rather than to its path, acts only once, and refuses to save a directory it cannot read.
 * ScratchList makes a fresh regular file beside names planted at its prefix and removes only that
 * file at scope end. TempNameScope removes its name unless Keep was called.
 */
#include "lib/errors/scoped.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

class Scopes : public TempDirTest {};

TEST_F(Scopes, SavedDirReturnsToTheSameDirectoryEvenWhenItWasRenamed) {
    fs::create_directories(Path("start"));
    fs::create_directories(Path("elsewhere"));
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(Path("start").c_str()), 0);
    {
        SavedDirScope saved;
        ASSERT_TRUE(saved.saved());
        ASSERT_EQ(chdir(Path("elsewhere").c_str()), 0);
        // The directory is renamed after being saved, and the scope still returns into it under
        // its new name, so it cannot be holding only the path.
        fs::rename(Path("start"), Path("moved"));
    }
    EXPECT_EQ(fs::current_path(), fs::path(Path("moved")));
    {
        SavedDirScope saved;
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_TRUE(saved.Return());
        EXPECT_EQ(fs::current_path(), fs::path(Path("moved")));
        ASSERT_EQ(chdir("/"), 0);
        // After the first Return the destructor does nothing either, which is why the directory
        // stays "/" once the scope ends.
        EXPECT_TRUE(saved.Return());  // once only: the answer is repeated, nothing is done
        EXPECT_EQ(fs::current_path(), fs::path("/"));
    }
    EXPECT_EQ(fs::current_path(), fs::path("/"));
    fs::current_path(before);
}

TEST_F(Scopes, SavedDirNeedsToReadTheDirectory) {
    // A directory this process may enter but not read, as on a share that maps root to nobody.
    ASSERT_EQ(geteuid(), 0u) << "needs root to take another user's id";
    fs::create_directories(Path("unreadable"));
    // Mode 0711 lets other users enter the directory but not list it.
    fs::permissions(Path("unreadable"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The ids are lowered in a child process, so the test process itself keeps root.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // chdir comes before the ids are lowered, and the group is changed before the user, since
        // a process without root can no longer change its group.
        if (chdir(Path("unreadable").c_str()) != 0 || setresgid(1000, 1000, 1000) != 0 ||
            setresuid(1000, 1000, 1000) != 0) {
            _exit(2);
        }
        SavedDirScope saved;
        _exit(saved.saved() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved although it cannot be read; 2: set-up failed";
}

TEST_F(Scopes, ScratchListTakesAFreshNameBesidePlantedOnesAndRemovesIt) {
    const std::string prefix = Path("list");
    const std::string victim = Write("victim", "keep");
    // A symlink at the bare prefix and a directory at the template name must neither be followed
    // nor reused.
    ASSERT_EQ(symlink(victim.c_str(), prefix.c_str()), 0);  // planted at the bare name
    ASSERT_EQ(mkdir((prefix + ".XXXXXX").c_str(), 0755), 0);  // and at the template itself
    std::string made;
    {
        ScratchList scratch(prefix.c_str());
        EXPECT_FALSE(scratch.created());
        ASSERT_TRUE(scratch.Create());
        made = scratch.path();
        EXPECT_EQ(made.rfind(prefix + ".", 0), 0u);
        EXPECT_NE(made, prefix + ".XXXXXX");
        struct stat st {};
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(Read("victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(prefix));  // what others planted is not ours to remove
}

TEST_F(Scopes, TempNameGoesUnlessKept) {
    const std::string gone = Write("gone", "x");
    const std::string kept = Write("kept", "x");
    {
        TempNameScope a(gone.c_str());
        TempNameScope b(kept.c_str());
        // Keep only spares this name; the other scope still removes its file.
        b.Keep();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
