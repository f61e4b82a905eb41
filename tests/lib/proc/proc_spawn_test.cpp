/*
 * Tests process spawning through Spawn and SpawnFunction. Shell wraps a script in "/bin/sh -c".
 * The tests check the SpawnOptions for the stdout descriptor, the working directory descriptor,
 * one environment entry and the exec failure code. They also check how each way a child ends maps
 * to a ChildStatus, and that Poll does not block while Pause waits for the child to end.
 */
#include "lib/proc/proc_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_files.h"

namespace {

using End = ChildStatus::End;

// argv holds char* const, so local arrays give writable storage for "sh" and "-c", and the script
// is cast.
Child Shell(const char* script, const SpawnOptions& options = {}) {
    char sh[] = "sh";
    char dashC[] = "-c";
    char* const argv[] = {sh, dashC, const_cast<char*>(script), nullptr};
    return Spawn("/bin/sh", argv, options);
}

class SpawnInDir : public TempDirTest {};

TEST_F(SpawnInDir, TheChildGetsItsOutputDirectoryAndVariableAndTheParentKeepsItsOwn) {
    const std::string out = Path("out");
    UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    UniqueFd work(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd && work);
    // Cleared first, so the last check shows setEnv reached only the child.
    unsetenv("KEST_SPAWN_TEST");
    SpawnOptions options;
    options.stdoutFd = fd.get();
    options.workDirFd = work.get();
    options.setEnv = "KEST_SPAWN_TEST=-T0";
    const ChildStatus status = Shell("pwd; echo \"$KEST_SPAWN_TEST\"", options).Wait();
    EXPECT_TRUE(status.Succeeded());
    // pwd prints the temporary directory because workDirFd became the child's working directory.
    EXPECT_EQ(Read("out"), dir_ + "\n-T0\n");
    EXPECT_EQ(getenv("KEST_SPAWN_TEST"), nullptr);
}

TEST(Spawn, EveryEndIsOneStatus) {
    struct Case {
        const char* script;
        End end;
        int value;
        int exitStatus;
    };
    const Case kCases[] = {
        {"exit 0", End::kExited, 0, 0},
        {"exit 3", End::kExited, 3, 3},
        {"kill -KILL $$", End::kSignaled, 9, 137},
    };
    for (const Case& c : kCases) {
        const ChildStatus status = Shell(c.script).Wait();
        EXPECT_EQ(status.end, c.end) << c.script;
        EXPECT_EQ(status.value, c.value) << c.script;
        EXPECT_EQ(status.ExitStatus(), c.exitStatus) << c.script;
    }
}

TEST(Spawn, AProgramThatCannotBeExecutedExitsWithTheChosenCode) {
    // The argument vector is empty; the missing path makes exec fail, so the child exits with
    // execFailedCode.
    char* const argv[] = {nullptr};
    SpawnOptions options;
    options.execFailedCode = 255;
    const ChildStatus status = Spawn("/nonexistent/program", argv, options).Wait();
    EXPECT_EQ(status.end, End::kExited);
    EXPECT_EQ(status.value, 255);
}

TEST(Spawn, PollSaysNothingWhileTheChildRunsAndPauseWakesWhenItEnds) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    SpawnOptions options;
    // The child blocks reading one byte from the pipe and exits 0 once it gets that byte.
    Child reader = SpawnFunction([&] { char c; return read(ends[0], &c, 1) == 1 ? 0 : 1; }, options);
    // The parent drops its read end, so the byte written below can only reach the child.
    close(ends[0]);
    EXPECT_FALSE(reader.Poll().has_value());
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    close(ends[1]);
    reader.Pause(10000);  // returns as soon as the reader ends, long before ten seconds
    const std::optional<ChildStatus> ended = reader.Poll();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->Succeeded());
}

}  // namespace
