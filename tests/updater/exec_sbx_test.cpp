/*
 * Exercises the shell-command runner through its three entry points. RunShellCommand returns a
 * ShellStatus, UPDTExecute reduces that to 0 or -1, and UPDTShellStatus gives the shell-style exit
 * number. The cases cover normal exits, signals, failures the shell reports itself, a child that
 * is reaped elsewhere, a held working directory whose path was swapped, and the death of the
 * calling process. Cmd fills a printf-like template, and a directive count that does not match its
 * arguments is refused. Process-wide settings changed here (the SIGCHLD disposition, the subreaper
 * flag) are restored before each test returns.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "updater/runtime/shell.h"

namespace {

using End = ShellStatus::End;

TEST(ShellRunner, ReportsHowTheCommandEnded) {
    // value is the exit code or the signal number, depending on end. exitStatus is the $? form and
    // waitStatus the waitpid encoding: exit 3 gives 3 and 3 << 8 = 768, while kill -9 gives 128 +
    // 9 = 137 and plain 9.
    struct Case {
        const char* line;
        End end;
        int value;
        int exitStatus;
        int waitStatus;
    };
    // The last two cases are failures the shell reports itself: 127 when the program does not
    // exist, and 2 when the redirection target cannot be opened.
    const Case kCases[] = {
        {"exit 0", End::kExited, 0, 0, 0},
        {"exit 3", End::kExited, 3, 3, 3 << 8},
        {"kill -9 $$", End::kSignaled, SIGKILL, 137, SIGKILL},
        {"/nonexistent/program", End::kExited, 127, 127, 127 << 8},
        {"echo x > /nonexistent/dir/file", End::kExited, 2, 2, 2 << 8},
    };
    for (const Case& c : kCases) {
        const ShellStatus status = RunShellCommand(Cmd(c.line));
        EXPECT_EQ(status.end, c.end) << c.line;
        EXPECT_EQ(status.value, c.value) << c.line;
        EXPECT_EQ(status.ExitStatus(), c.exitStatus) << c.line;
        EXPECT_EQ(status.WaitStatus(), c.waitStatus) << c.line;
        EXPECT_EQ(status.Succeeded(), c.exitStatus == 0) << c.line;
        // A signal counts as failure too, so UPDTExecute gives -1 for every case whose exit status
        // is not 0.
        EXPECT_EQ(UPDTExecute(Cmd(c.line)), c.exitStatus == 0 ? 0 : -1) << c.line;
        EXPECT_EQ(UPDTShellStatus(Cmd(c.line)), c.exitStatus) << c.line;
    }
}

TEST(ShellRunner, ACommandThatCannotBeWaitedForIsNoSuccess) {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD set to SIG_IGN the kernel reaps children itself, so the runner's wait cannot
    // collect the status and the end must be reported as lost rather than as success.
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    const ShellStatus status = RunShellCommand(Cmd("exit 1"));
    const int executed = UPDTExecute(Cmd("exit 1"));
    // Restored right after the two calls, so later tests reap their children normally.
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(status.end, End::kLost);
    EXPECT_FALSE(status.Succeeded());
    EXPECT_EQ(status.ExitStatus(), -1);
    EXPECT_EQ(executed, -1);
}

TEST(ShellRunner, AHeldDirectoryIsWhereTheCommandRunsUnderWhateverNameItHas) {
    // mkdir must create the folder, so a /tmp/held left by an earlier run fails the test at once.
    ASSERT_EQ(mkdir("/tmp/held", 0700), 0);
    const int held = open("/tmp/held", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Swapped after it was opened: the folder moved away, a link to another in its place.
    ASSERT_EQ(rename("/tmp/held", "/tmp/moved"), 0);
    ASSERT_EQ(mkdir("/tmp/other", 0700), 0);
    ASSERT_EQ(symlink("/tmp/other", "/tmp/held"), 0);

    // The relative name is resolved in the directory the descriptor refers to, now /tmp/moved, not
    // through the symlink now standing at /tmp/held.
    EXPECT_EQ(UPDTShellStatus(Cmd("echo x > %s", "written"), ShellChild::kDiesWithUpdater, held), 0);
    struct stat st {};
    EXPECT_EQ(stat("/tmp/moved/written", &st), 0);
    EXPECT_NE(stat("/tmp/other/written", &st), 0);

    // A descriptor that is no directory cannot be entered: the command does not run.
    const int file = open("/tmp/moved/written", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The result is 127 and the absolute target is never created, which shows the shell did not
    // start.
    EXPECT_EQ(UPDTShellStatus(Cmd("echo y > %s", "/tmp/ran"), ShellChild::kDiesWithUpdater, file), 127);
    EXPECT_NE(stat("/tmp/ran", &st), 0);
    close(file);
    close(held);
}

TEST(ShellRunner, TheShellDiesWithTheUpdater) {
    // This process adopts the orphaned shell, so its end can be waited for here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The intermediate child plays the updater. Its shell writes its own PID into the pipe and
    // then execs sleep, so that PID still names the process being watched.
    const pid_t updater = fork();
    ASSERT_GE(updater, 0);
    if (updater == 0) {
        close(fds[0]);
        RunShellCommand(Cmd("echo $$ >&%d; exec sleep 20", fds[1]));
        _exit(0);
    }
    close(fds[1]);
    char text[32] = {};
    // Blocks until the shell has written its PID.
    ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
    close(fds[0]);
    const pid_t shell = atoi(text);
    ASSERT_GT(shell, 0);

    // Once the updater is killed, the shell is expected to die of SIGKILL as well. As subreaper,
    // this process inherits the orphan and can wait for it; if the shell outlived the updater, the
    // wait would only return after the sleep ends, with a normal exit.
    kill(updater, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Cmd, DirectivesAndArgumentsThatDoNotMatchAreRefused) {
    struct Case {
        const char* name;
        ShellCommand (*make)();
    };
    const Case kCases[] = {
        {"too few", [] { return Cmd("/bin/cp -f %s %s", "a"); }},
        {"too many", [] { return Cmd("/bin/rm -f %s", "a", "b"); }},
        {"none expected", [] { return Cmd("/bin/sync", 1); }},
    };
    for (const Case& c : kCases) {
#ifdef NDEBUG
        const ShellCommand command = c.make();
        EXPECT_FALSE(command.valid()) << c.name;
        EXPECT_EQ(RunShellCommand(command).end, End::kNotRun) << c.name;
        EXPECT_EQ(UPDTExecute(command), -1) << c.name;
#else
        // Debug builds abort inside Cmd with a message containing "do not match". Release builds
        // instead return an invalid command, which is never run.
        EXPECT_DEATH(c.make(), "do not match") << c.name;
#endif
    }
    EXPECT_TRUE(Cmd("/bin/cp -f %s %s", "a", "b").valid());
    EXPECT_TRUE(Cmd("/bin/sync").valid());
}

}  // namespace
