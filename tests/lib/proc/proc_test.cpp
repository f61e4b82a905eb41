/*
 * Tests the VLIBCProc helpers. They cover running a program and returning its exit code, starting
 * a detached program, forking with lock dropping or with standard streams on /dev/null, and the
 * popen/pclose stream registry with its fork handler. They also cover fgets and write calls that
 * retry after EINTR without touching errno, and that every way of starting a program kills it with
 * its parent. Many tests fork the test process and report through the child's exit code, read by
 * ExitCodeOf. Signal and environment changes are put back before the checks.
 */
#include "lib/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/proc/proc_stream_lock.h"
#include "support/test_files.h"

KEST_LOG_TAG("proc_test");

namespace {

constexpr const char* kSh = "/bin/sh";

// Concatenates every piece VLIBCProcFgets returns until it gives null; the 256-byte buffer limits
// each piece, not the total.
std::string ReadStream(FILE* stream) {
    std::string text;
    char line[256];
    while (VLIBCProcFgets(line, sizeof line, stream) != nullptr) text += line;
    return text;
}

// Waits for a child forked by the test and returns its exit code (-1 if signalled).
int ExitCodeOf(pid_t pid) {
    int status = 0;
    // -2 means the wait itself failed, which keeps it apart from the -1 of a signalled child.
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcExecl, ReturnsTheProgramsExitCode) {
    struct Case {
        const char* path;
        const char* script;
        int result;
    };
    const Case kCases[] = {
        {kSh, "exit 0", 0},
        {kSh, "exit 3", 3},
        {kSh, "exit 255", 255},
        {"/nonexistent/program", "", 255},  // the child's status after the failed exec
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(VLIBCProcExecl(c.path, 0, "-c", c.script, nullptr), c.result) << c.path << " " << c.script;
    }
}

TEST(ProcExecl, PassesTheArgumentsAfterTheScript) {
    // With sh -c, the first word after the script becomes $0 and the rest become $1 and onward. So
    // "zero" and "one" give $# = 1, and exit code 1 shows both arrived in order.
    EXPECT_EQ(VLIBCProcExecl(kSh, 0, "-c", "[ \"$0\" = zero ] && [ \"$1\" = one ] && exit $#", "zero", "one",
                             nullptr),
              1);
}

TEST(ProcExecl, ProgramKilledBySignalGivesMinusOneAndChildError) {
    // Cleared so the check below sees only the code this call set.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExecl(kSh, 0, "-c", "kill -KILL $$", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_CHILD);
}

TEST(ProcExecl, NoChildWaitActionIsLiftedForTheCallAndPutBack) {
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
    struct sigaction autoReap {};
    autoReap.sa_handler = SIG_DFL;
    autoReap.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(sigaction(SIGCHLD, &autoReap, nullptr), 0);

    // With the kernel reaping the child, the wait would only see ECHILD (0).
    const int result = VLIBCProcExecl(kSh, 0, "-c", "exit 3", nullptr);
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    // The original action is restored before any assertion, so a failure does not leave
    // auto-reaping on for later tests.
    sigaction(SIGCHLD, &saved, nullptr);

    EXPECT_EQ(result, 3);
    // after was read right after the call, so this shows the library put SA_NOCLDWAIT back.
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
}

TEST(ProcExecl, DetachedChildHasOnlyPathNullStreamsOwnSessionAndRootDir) {
    const std::string tmpl = MakeTestDir("proc_test");
    ASSERT_FALSE(tmpl.empty());
    const std::string out = tmpl + "/report";
    // The marker is in the test's environment; the detached child must not see it, so grep -c
    // prints 0.
    setenv("KEST_PROC_TEST_MARK", "1", 1);

    // Forked so the raised nice value does not stay with the test process.
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Exit code 100 signals that raising the nice value failed.
        if (setpriority(PRIO_PROCESS, 0, 5) != 0) _exit(100);
        const char* script =
            "{ env | grep -c KEST_PROC_TEST_MARK; echo \"path=$PATH\"; pwd;"
            "  readlink /proc/$$/fd/0 /proc/$$/fd/2;"
            "  set -- $(cut -d' ' -f6,19 /proc/$$/stat); [ \"$1\" = $$ ] && echo leader; echo \"nice=$2\";"
            "} > \"$0\"";
        // The report path is passed as $0, and the script redirects into "$0". The helper exits
        // with the call's result, which must be 0.
        _exit(VLIBCProcExeclDetached(kSh, "-c", script, out.c_str()));
    }
    EXPECT_EQ(ExitCodeOf(helper), 0);
    unsetenv("KEST_PROC_TEST_MARK");

    // Expected report: no marker, the test's own PATH, working directory /, /dev/null on fds 0 and
    // 2, session leader.
    std::string expected = "0\npath=" + std::string(getenv("PATH")) + "\n/\n/dev/null\n/dev/null\nleader\n";
    expected += geteuid() == 0 ? "nice=0\n" : "nice=5\n";  // only root may lower it again
    EXPECT_EQ(ReadAll(out), expected);
    std::filesystem::remove_all(tmpl);
}

TEST(ProcFork, DropLocksLetsGoOfTheParentsLockFiles) {
    // A held lock is faked in the first table entry: a tmpfile stream with hold_count 2.
    LockFileEntry* held = VLIBCFileLockTableGet();
    held->stream = tmpfile();
    ASSERT_NE(held->stream, nullptr);
    held->hold_count = 2;
    const int fd = fileno(held->stream);

    struct Case {
        uint32_t flags;
        int child;  // 0: dropped, 1: still held
    };
    // With PROC_FORK_DROP_LOCKS, the child must see a null stream, count 0 and a closed descriptor
    // (F_GETFD gives -1). With flags 0 it keeps them and exits 1.
    for (const Case& c : {Case{PROC_FORK_DROP_LOCKS, 0}, Case{0, 1}}) {
        const pid_t pid = VLIBCProcFork(c.flags);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const LockFileEntry* entry = VLIBCFileLockTableGet();
            const bool dropped = entry->stream == nullptr && entry->hold_count == 0 && fcntl(fd, F_GETFD) == -1;
            _exit(dropped ? 0 : 1);
        }
        EXPECT_EQ(ExitCodeOf(pid), c.child) << c.flags;
    }
    EXPECT_EQ(held->hold_count, 2);  // the parent keeps its hold
    VLIBCFileLockTableDrop();
}

TEST(ProcForkCloseIO, ChildStreamsAreDevNull) {
    const pid_t pid = VLIBCProcForkCloseIO();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // readlink does not terminate the string, so the comparison uses the returned length n.
        char target[64] = {};
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n < 0 || std::string(target, n) != "/dev/null") _exit(1);
        }
        _exit(0);
    }
    EXPECT_EQ(ExitCodeOf(pid), 0);
}

TEST(ProcPopen, ReadsOutputAndPcloseGivesRawStatus) {
    ProcStream stream(VLIBCProcPopen(kSh, "r", "-c", "echo hello; echo world; exit 1", nullptr));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadStream(stream.get()), "hello\nworld\n");
    // pclose gives the raw wait status: exit 1 is encoded as 1 << 8 = 256.
    EXPECT_EQ(stream.close(), 256);
}

TEST(ProcPopen, ProgramGetsItsPathAsArgvZeroAndNullStdinStderr) {
    ProcStream stream(VLIBCProcPopen(
        kSh, "r", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline; readlink /proc/$$/fd/0 /proc/$$/fd/2", "arg", nullptr));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadStream(stream.get()),
              "/bin/sh\n-c\ntr '\\0' '\\n' < /proc/$$/cmdline; readlink /proc/$$/fd/0 /proc/$$/fd/2\narg\n"
              "/dev/null\n/dev/null\n");
}

TEST(ProcPopen, MissingProgramExitsWith127) {
    ProcStream stream(VLIBCProcPopen("/nonexistent/program", "r", nullptr));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadStream(stream.get()), "");
    // The failed exec exits 127, raw status 127 << 8 = 32512.
    EXPECT_EQ(stream.close(), 127 << 8);
}

TEST(ProcPopen, RefusesMissingArguments) {
    char* const argv[] = {const_cast<char*>(kSh), nullptr};
    struct Case {
        const char* path;
        const char* mode;
        char* const* argv;
    };
    // Null path, null mode, null argv and mode "w" are all refused as bad parameters.
    const Case kCases[] = {{nullptr, "r", argv}, {kSh, nullptr, argv}, {kSh, "r", nullptr}, {kSh, "w", argv}};
    for (const Case& c : kCases) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenV(c.path, c.mode, c.argv), nullptr);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    }
}

TEST(ProcPopen, ProgramDoesNotInheritAnotherOpenProcessStream) {
    ProcStream first(VLIBCProcPopen("/bin/echo", "r", "first", nullptr));
    ASSERT_TRUE(first);
    const int fd = fileno(first.get());
    ASSERT_GT(fd, 2);
    // The first stream's descriptor is inheritable, so only the child's own
    // closing keeps it out of the second program.
    ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // The script checks whether the first stream's descriptor number is open in its own process.
    const std::string script = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo inherited || echo clean";
    ProcStream second(VLIBCProcPopen(kSh, "r", "-c", script.c_str(), nullptr));
    ASSERT_TRUE(second);
    EXPECT_EQ(ReadStream(second.get()), "clean\n");
    EXPECT_EQ(second.close(), 0);
    // The first stream still gives its output after the second one closes.
    EXPECT_EQ(ReadStream(first.get()), "first\n");
}

TEST(ProcPclose, RefusesForeignAndAlreadyClosedStreams) {
    FILE* foreign = fopen("/dev/null", "r");
    ASSERT_NE(foreign, nullptr);
    VLIBCErrSet(0, nullptr, 0);
    // A stream that VLIBCProcPopen did not open is refused with VLIB_ERR_NOT_PROC_STREAM.
    EXPECT_EQ(VLIBCProcPclose(foreign), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_NOT_PROC_STREAM);
    EXPECT_EQ(fclose(foreign), 0);  // left open for its owner

    FILE* stream = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
    VLIBCErrSet(0, nullptr, 0);
    // After the first close, the stream is no longer known, so a second close is refused.
    EXPECT_EQ(VLIBCProcPclose(stream), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_NOT_PROC_STREAM);

    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST(ProcForkHandler, ChildForkedWhileTheListIsLockedCanStartPrograms) {
    VLIBCProcForkHandlerRegister();
    // The parent holds the stream list lock across a plain fork, so the child starts with whatever
    // the registered fork handler leaves.
    ProcStreamListLock();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(5);  // a child that inherited the lock held would spin until killed
        FILE* stream = VLIBCProcPopen("/bin/true", "r", nullptr);
        _exit(stream != nullptr && VLIBCProcPclose(stream) == 0 ? 0 : 1);
    }
    // -3 marks a failed fork. The lock is released only after the wait, so the child runs entirely
    // while the parent holds it.
    const int code = pid > 0 ? ExitCodeOf(pid) : -3;
    ProcStreamListUnlock();
    EXPECT_EQ(code, 0);
}

// Signal handlers that make a blocked call fail with EINTR after feeding or
// draining the pipe, so that only a retry completes the call.
int gPipeEnd = -1;
void FeedLine(int) {
    // Gives the interrupted read data to find when it retries.
    const ssize_t n = write(gPipeEnd, "late\n", 5);
    (void)n;
}
void DrainPipe(int) {
    // Empties the non-blocking read end, so a retried write finds room; the loop stops once read
    // fails on the empty pipe.
    static char sink[1 << 16];
    while (read(gPipeEnd, sink, sizeof sink) > 0) {
    }
}

class InterruptingTimer {
public:
    // Installs the handler and a one-shot 50 ms real timer. The destructor stops the timer before
    // restoring the old action, so no late expiry meets the old handler.
    explicit InterruptingTimer(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;  // no SA_RESTART: the blocked call fails with EINTR
        sigaction(SIGALRM, &action, &saved_);
        itimerval timer{};
        timer.it_value.tv_usec = 50 * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~InterruptingTimer() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
};

TEST(ProcFgets, RetriesAnInterruptedReadAndKeepsErrno) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    gPipeEnd = ends[1];
    FILE* in = fdopen(ends[0], "r");
    ASSERT_NE(in, nullptr);
    char line[16] = {};
    char* got;
    // EDOM serves as a marker; any errno change left by the EINTR retry would show here.
    errno = EDOM;
    {
        InterruptingTimer timer(FeedLine);
        got = VLIBCProcFgets(line, sizeof line, in);
    }
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(got, line);
    EXPECT_STREQ(line, "late\n");

    close(ends[1]);
    errno = EDOM;
    // After the write end closes, end of file gives null and errno keeps its value.
    EXPECT_EQ(VLIBCProcFgets(line, sizeof line, in), nullptr);  // end of file
    EXPECT_EQ(errno, EDOM);
    fclose(in);

    // A size of 0 is refused as bad parameters.
    EXPECT_EQ(VLIBCProcFgets(line, 0, stdin), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST(ProcWrite, RetriesAnInterruptedWriteAndKeepsErrno) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    static char block[1 << 16];
    // Non-blocking writes fill the pipe until one fails; the write end is then made blocking, so
    // the next write blocks until the handler drains the pipe.
    while (write(ends[1], block, sizeof block) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);  // full and blocking again
    gPipeEnd = ends[0];
    // The read end is made non-blocking so the handler's drain loop cannot block.
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);

    ssize_t written;
    errno = EDOM;
    {
        InterruptingTimer timer(DrainPipe);
        written = VLIBCProcWrite(ends[1], "x", 1);
    }
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(written, 1);

    // A failing write returns -1 and still leaves errno as it was.
    EXPECT_EQ(VLIBCProcWrite(ends[0], "x", 1), -1);  // the read end
    EXPECT_EQ(errno, EDOM);
    close(ends[0]);
    close(ends[1]);

    VLIBCErrSet(0, nullptr, 0);
    // A length of 0 is refused as bad parameters.
    EXPECT_EQ(VLIBCProcWrite(1, "x", 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

// A program started through the library, by a process that is then killed,
// must not outlive it. The test process adopts the orphans (subreaper), so it
// sees how the program ended.
class ChildOfADeadParent : public TempDirTest {
protected:
    // Runs `start` in a forked process with a script that records its pid and
    // sleeps; kills that process once the script runs; the script's fate.
    ::testing::AssertionResult DiesWithItsParent(const std::function<void(const char* script)>& start) {
        const std::string pidFile = Path("pid");
        // The pid goes to a .new file that is then renamed, so the parent never reads half a
        // number; exec keeps the same pid for sleep.
        const std::string script = "echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                                   "; exec sleep 30";
        const pid_t middle = fork();
        if (middle < 0) return ::testing::AssertionFailure() << "fork";
        if (middle == 0) {
            start(script.c_str());
            _exit(0);
        }
        pid_t program = -1;
        // Polls for up to 500 × 10 ms = 5 s until the script has written its pid.
        for (int i = 0; i < 500 && program <= 0; ++i) {
            usleep(10000);
            std::ifstream(pidFile) >> program;
        }
        // SIGKILL lets the middle process run nothing further, so only the library's own setup can
        // end the program.
        kill(middle, SIGKILL);
        waitpid(middle, nullptr, 0);
        if (program <= 0) return ::testing::AssertionFailure() << "the program never ran";
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            // As subreaper, the test adopts the orphaned program and can wait for it. Only an end
            // by SIGKILL counts as success.
            if (waitpid(program, &status, WNOHANG) == program) {
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << "ended otherwise, status " << status;
            }
            usleep(10000);
        }
        // Clears away a program that outlived its parent, so it does not linger after the test.
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        return ::testing::AssertionFailure() << "still running 5 s after its parent died";
    }
};

TEST_F(ChildOfADeadParent, EveryWayOfStartingAProgramKillsItWithTheParent) {
    // Subreaper mode is on for the whole test and turned off at the end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* what;
        std::function<void(const char*)> start;
    };
    const Case kCases[] = {
        {"Execl", [](const char* script) { VLIBCProcExecl(kSh, 0, "-c", script, nullptr); }},
        {"ExeclDetached", [](const char* script) { VLIBCProcExeclDetached(kSh, "-c", script); }},
        {"Popen",
         [](const char* script) {
             FILE* stream = VLIBCProcPopen(kSh, "r", "-c", script, nullptr);
             if (stream != nullptr) ReadStream(stream);
         }},
        {"ForkCloseIO",
         [](const char* script) {
             const pid_t pid = VLIBCProcForkCloseIO();
             if (pid == 0) {
                 // This case execs in the forked child itself, and exits 127 if exec fails.
                 execl(kSh, kSh, "-c", script, nullptr);
                 _exit(127);
             }
             if (pid > 0) waitpid(pid, nullptr, 0);
         }},
    };
    for (const Case& c : kCases) {
        EXPECT_TRUE(DiesWithItsParent(c.start)) << c.what;
        // Removed between cases, so the next poll cannot read a stale pid.
        std::filesystem::remove(Path("pid"));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
