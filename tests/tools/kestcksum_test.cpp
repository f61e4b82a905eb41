// Runs the built kestcksum the way a package builder does and checks that its
// lists verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "checksum/checksum_list.h"
#include "support/test_files.h"

KEST_LOG_TAG("kestcksum_test");

// Passed to posix_spawn so the child inherits the test's environment, including TMPDIR.
extern char** environ;

namespace {


// Each test starts with three files in a fresh directory: a 300004-byte zImage, a name full of
// shell quoting characters holding "ab", and a name with a space holding "x".
class Kestcksum : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // 300000 'z' bytes plus "tail" gives the size 300004 that ListWithSummaryVerifies expects.
        std::ofstream(Path("zImage"), std::ios::binary) << std::string(300000, 'z') << "tail";
        std::ofstream(Path("it's;\"odd\""), std::ios::binary) << "ab";
        // The space in this name is what RefusesWhatAListCannotHold expects kestcksum to reject.
        std::ofstream(Path("a b"), std::ios::binary) << "x";
    }
    // Runs kestcksum with `args`, standard output into `out`; the exit status.
    int Run(std::vector<std::string> args, const std::string& out, const std::string& err = "/dev/null") {
        // KESTCKSUM_PATH becomes argv[0] and also the spawn path, since posix_spawn does no PATH
        // search.
        args.insert(args.begin(), KESTCKSUM_PATH);
        std::vector<char*> argv;
        // The pointers point into `args`, which lives until the child has been spawned.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output and error are truncated on each run, so a failed run that
        // writes nothing leaves `out` empty.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // -1 cannot be an exit status, so a failed spawn, a failed wait or a death by signal never
        // passes for an expected code.
        if (rc != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

TEST_F(Kestcksum, ListWithSummaryVerifies) {
    const std::string list = Path(kChecksumListName);
    ASSERT_EQ(Run({"-s", "-C", dir_, "zImage", "it's;\"odd\""}, list), 0);
    std::istringstream text(ReadAll(list));
    std::string zLine, oddLine, summary, extra;
    ASSERT_TRUE(std::getline(text, zLine) && std::getline(text, oddLine) && std::getline(text, summary));
    EXPECT_FALSE(std::getline(text, extra));
    const std::string zContent = std::string(300000, 'z') + "tail";
    long long key = 0, sum = 0;
    // Only the head of the zImage line is fixed; its last two numbers are parsed so the summary
    // can be checked against them.
    const std::string zHead = std::to_string(ChecksumCrcUpdate(0, zContent.data(), zContent.size())) + " 300004 zImage ";
    ASSERT_EQ(zLine.compare(0, zHead.size(), zHead), 0) << zLine;
    ASSERT_EQ(sscanf(zLine.c_str() + zHead.size(), "%lld %lld", &key, &sum), 2) << zLine;
    // For "ab" the last two fields are 2 and 195, and 195 equals 'a' + 'b' (97 + 98).
    EXPECT_EQ(oddLine, std::to_string(ChecksumCrcUpdate(0, "ab", 2)) + " 2 it's;\"odd\" 2 195");
    // The summary's fields are totals over both lines: size 300004 + 2 = 300006, then key + 2 and
    // sum + 195.
    EXPECT_EQ(summary, "# Kestcksum 300006 " + std::to_string(key + 2) + " " + std::to_string(sum + 195));
    EXPECT_EQ(VerifyChecksumList(dir_.c_str()), 0);
    EXPECT_EQ(Run({"-c", dir_}, Path("out")), 0);

    // Same length, one byte changed ('l' to '1'), so only the CRC can catch it and -c exits 1.
    std::ofstream(Path("zImage"), std::ios::binary) << std::string(300000, 'z') << "tai1";
    EXPECT_EQ(Run({"-c", dir_}, Path("out")), 1);
}

// Refused input exits 1 with empty output; bad usage (no arguments, or -c without a directory)
// exits 2.
TEST_F(Kestcksum, RefusesWhatAListCannotHold) {
    const std::string out = Path("out");
    EXPECT_EQ(Run({"-C", dir_, "zImage", "a b"}, out), 1);
    EXPECT_EQ(ReadAll(out), "");  // nothing half-written
    EXPECT_EQ(Run({"-C", dir_, "zImage", "missing"}, out), 1);
    EXPECT_EQ(ReadAll(out), "");
    EXPECT_EQ(Run({}, out), 2);
    EXPECT_EQ(Run({"-c"}, out), 2);
}

TEST_F(Kestcksum, WritesOnlyLinesItsOwnCheckAccepts) {
    // The longest name that fits beside the directory, one more, and a name
    // that reaches into a sub-folder.
    const std::size_t fits = kChecksumNameMax - dir_.size() - 1;
    // sub/x exists, so its refusal comes from the slash in the name and not from a missing file.
    std::filesystem::create_directory(Path("sub"));
    std::ofstream(Path("sub/x")) << "x";
    struct Case {
        std::string name;
        int rc;
    };
    const Case kCases[] = {{std::string(fits, 'n'), 0}, {std::string(fits + 1, 'n'), 1}, {"sub/x", 1}};
    const std::string list = Path(kChecksumListName);
    for (const Case& c : kCases) {
        std::ofstream(Path(c.name)) << "data";
        // Run truncates the list each time, so a refused name must leave it empty.
        EXPECT_EQ(Run({"-C", dir_, c.name}, list), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(Run({"-c", dir_}, Path("out")), 0) << c.name;
        } else {
            EXPECT_EQ(ReadAll(list), "") << c.name;
        }
    }
}

TEST_F(Kestcksum, MessagesNameTheFileAndWhatIsWrong) {
    std::ofstream(Path("rd.gz"), std::ios::binary) << "ramdisk";
    std::ofstream(Path("secret"), std::ios::binary) << "s";
    chmod(Path("secret").c_str(), 0);
    // For root, the mode-0 case expects success and no output on standard error.
    const bool root = geteuid() == 0;  // root reads a file of mode 0 all the same
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string said;  // on standard error
    };
    const Case kCases[] = {
        {{"-C", dir_, "missing"}, 1, "kestcksum: " + Path("missing") + ": No such file or directory\n"},
        {{"-C", dir_, "sub/x"}, 1, "list names are plain file names"},
        {{"-C", dir_, "secret"}, root ? 0 : 1, root ? "" : "kestcksum: " + Path("secret") + ": Permission denied\n"},
        {{"-c", Path("nowhere")}, 1, Path("nowhere") + "/checksum.kest: No such file or directory\n"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Run(c.args, Path("out"), Path("err")), c.rc) << c.args.back();
        const std::string err = ReadAll(Path("err"));
        // An empty `said` demands silence on standard error; otherwise `said` must appear
        // somewhere in it.
        EXPECT_NE(c.said.empty() ? err == "" : err.find(c.said) != std::string::npos, false) << err;
    }

    // -c names each file that does not match its line, and only those.
    ASSERT_EQ(Run({"-C", dir_, "zImage", "rd.gz", "it's;\"odd\""}, Path(kChecksumListName)), 0);
    // zImage changes size and CRC, the odd file keeps size 2 but changes content, and rd.gz stays
    // as listed.
    std::ofstream(Path("zImage"), std::ios::binary) << "short";
    std::ofstream(Path("it's;\"odd\""), std::ios::binary) << "cd";
    EXPECT_EQ(Run({"-c", dir_}, Path("out"), Path("err")), 1);
    const std::string err = ReadAll(Path("err"));
    const std::string zCrc = std::to_string(ChecksumCrcUpdate(0, "short", 5));
    EXPECT_NE(err.find("line 1: zImage: CRC " + std::to_string(ChecksumCrcUpdate(0, (std::string(300000, 'z') + "tail").data(),
                                                                                 300004)) +
                       " size 300004 listed, the file has CRC " + zCrc + " size 5\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("line 3: it's;\"odd\": CRC "), std::string::npos) << err;
    EXPECT_EQ(err.find("rd.gz"), std::string::npos) << err;
}

TEST_F(Kestcksum, HelpAndVersion) {
    EXPECT_EQ(Run({"--help"}, Path("out")), 0);
    EXPECT_NE(ReadAll(Path("out")).find("usage: kestcksum"), std::string::npos);
    EXPECT_EQ(Run({"--version"}, Path("out")), 0);
    // rfind at position 0 tests for the prefix.
    EXPECT_EQ(ReadAll(Path("out")).rfind("kestcksum ", 0), 0u);
}

}  // namespace
