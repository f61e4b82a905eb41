/*
 * Checks the key-value helpers of lib/file. VLIBCFileGetKeyValue's reading grammar is driven by
 * kGetCases, each row written into a fresh file. VLIBCFileCheckKeyValue compares a stored value
 * with a given one, VLIBCFileLineKeyMatch cuts a line in place, and VLIBCFileSetKeyValue rewrites
 * a file from the kSetCases table. Later tests cover what a rewrite keeps (owner, group, mode, a
 * new inode through rename), that only a regular file is read or replaced, that a file the caller
 * cannot read is left whole, and that concurrent writers never leave a mixed file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "support/test_files.h"

namespace {

using KeyValue = TempDirTest;

std::string Upper(std::string text) {
    // The cast to unsigned char keeps toupper defined for bytes above 127. The loop changes the
    // copy taken by value.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// One lookup: file is the whole file content, and value is what the buffer must hold when ret is
// positive.
struct GetCase {
    const char* file;
    const char* key;
    int ret;  // length with NUL, 0 not found
    const char* value;
};
// ret counts the terminating NUL, so "value" gives 6. Only the first '=' after the key splits the
// line, so "key=a=b" yields "a=b" and 4. Blanks around the key text are dropped while inner ones
// stay ("my key"). A trailing "\r" is not part of the value.
const GetCase kGetCases[] = {
    {"key=value\n", "key", 6, "value"},
    {"key=\n", "key", 0, nullptr},                     // nothing after "="
    {"key=\"\"\n", "key", 1, ""},                      // empty quotes: found, empty
    {"key= \"a b\" \n", "key", 4, "a b"},              // blanks inside the quotes stay
    {"key=\"a\n", "key", 3, "\"a"},                    // a lone quote stays
    {"key=   \n", "key", 1, ""},                       // blanks only: found, empty
    {"key\nkey=value\n", "key", 0, nullptr},           // bare key line ends the search
    {"key=one\nkey=two\nkey=three\n", "key", 4, "one"},  // first line wins
    {"#key=a\n;key=b\n key=c\n", "key", 2, "c"},       // comments only in column 1
    {" #key=a\n", "#key", 2, "a"},                     // a blank first: a key line
    {"==key=v\n", "key", 2, "v"},                      // leading "=" skipped
    {"key=a=b\n", "key", 4, "a=b"},                    //
    {"  my key  =x\n", "my key", 2, "x"},              //
    {"\"key\"=x\n", "key", 2, "x"},                    // quoted key part
    {"key=v\r\n", "key", 2, "v"},                      //
    {"[sec]\nkey=v\n", "key", 2, "v"},                 // sections are ignored
    {"a=1\nkey=last", "key", 5, "last"},               // last line without newline
    {"KEY=1\nother=key\n", "key", 0, nullptr},         // case-sensitive; values are not keys
    {"", "key", 0, nullptr},                           //
};

TEST_F(KeyValue, GetFollowsTheGrammar) {
    for (const auto& c : kGetCases) {
        SCOPED_TRACE(testing::Message() << "file: " << testing::PrintToString(std::string(c.file)));
        const std::string path = Write("conf", c.file);
        // Filling the buffer with 'X' first makes a missing terminator or a stray write show up in
        // the comparisons.
        char buffer[64];
        memset(buffer, 'X', sizeof buffer);
        // Clearing the record first means the VLIB_ERR_KEY_NOT_FOUND checked below must come from
        // this lookup.
        VLIBCErrSet(0, nullptr, 0);
        ASSERT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof buffer, 0), c.ret);
        // A null buffer with size 0 asks only for the length, and it must equal what the full read
        // returned.
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, 0), c.ret) << "length query";
        if (c.ret == 0) {
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_KEY_NOT_FOUND);
            // For an absent key the check returns its last argument, 7, rather than a 0 or 1
            // verdict.
            EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), c.key, "", 7), 7);
            continue;
        }
        EXPECT_STREQ(buffer, c.value);
        // An uppercased copy of the value still matches, so the comparison with these flags
        // ignores case.
        EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), c.key, Upper(c.value).c_str(), 7), 1);
        EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), c.key, "different", 7), 0);

        // One byte short: refused, buffer untouched.
        memset(buffer, 'X', sizeof buffer);
        // For "value" the call needs 6 bytes and is given 5, so it returns -1 with
        // VLIB_ERR_BUFFER_TOO_SMALL.
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer, c.ret - 1, 0), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(buffer[0], 'X');
    }
}

// The check reads into 512 bytes. A 511-byte value plus its NUL fits and compares equal, while a
// 512-byte value is refused with VLIB_ERR_BUFFER_TOO_SMALL and gives 0, even though the given text
// matches.
TEST_F(KeyValue, CheckUsesA512ByteBuffer) {
    const std::string fits(511, 'v');
    const std::string path = Write("conf", "fits=" + fits + "\nlong=" + fits + "w\n");
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "fits", fits.c_str(), 7), 1);
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "long", (fits + "w").c_str(), 7), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUFFER_TOO_SMALL);
}

// A missing file is reported as VLIB_ERR_OPEN, not VLIB_ERR_KEY_NOT_FOUND. The check then gives 0
// instead of the 7 an absent key gives.
TEST_F(KeyValue, MissingFileIsAnErrorNotAnAbsentKey) {
    const std::string path = Path("missing");
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "key", "x", 7), 0);
}

TEST_F(KeyValue, GetRejectsBadArguments) {
    const std::string path = Write("conf", "key=v\n");
    char buffer[8];
    const struct {
        const char* path;
        const char* key;
        char* buffer;
        int size;
        int flags;
    } kCases[] = {
        {nullptr, "key", buffer, 8, 0},
        {path.c_str(), nullptr, buffer, 8, 0},
        {path.c_str(), "key", nullptr, 8, 0},
        {path.c_str(), "key", buffer, 8, -1},
    };
    for (const auto& c : kCases) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    }
    // The check has no error return of its own, so a null key is just a 0 verdict.
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), nullptr, "v", 7), 0);
}

TEST(LineKeyMatch, CutsTheLineAtTheEqualSign) {
    char line[] = "  key = value\n";
    // A match writes a NUL over the first '=', leaving the raw key text with its blanks. The
    // blanks themselves are ignored when matching.
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "  key ");
    char comment[] = "#key=1";
    // '#' in the first column marks a comment even when the key begins with '#'.
    EXPECT_EQ(VLIBCFileLineKeyMatch(comment, "#key"), 0);
    char onlyEquals[] = "===\n";
    // A line of only '=' signs matches no key, not even the "\n" that follows them.
    EXPECT_EQ(VLIBCFileLineKeyMatch(onlyEquals, "\n"), 0);
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

struct SetCase {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
};
// The first line holding the key keeps its raw text up to '=' and gets the new value written bare,
// even "a b" without quotes. Later lines with the same key are dropped. A bare "key" line becomes
// "key=new". A missing key is appended, after a newline if the last line lacks one. Every other
// line, including comments, sections and "\r\n" endings, is copied byte for byte.
const SetCase kSetCases[] = {
    {"  key = old\n", "key", "new", "  key =new\n"},  // raw key text kept, old value gone
    {"key=1\nx=2\nkey=3\nkey=4\n", "key", "new", "key=new\nx=2\n"},
    {"a=1", "key", "new", "a=1\nkey=new\n"},  // a line end is added first
    {"", "key", "new", "key=new\n"},
    {"a=1\n", "key", "new", "a=1\nkey=new\n"},
    {"a=1\nkey=old", "key", "new", "a=1\nkey=new\n"},
    {"key\nb=2\n", "key", "new", "key=new\nb=2\n"},
    {"# key=c\n[sec]\n;key=x\n #x\nkey=1\nz = \"q\" \r\n", "key", "new",
     "# key=c\n[sec]\n;key=x\n #x\nkey=new\nz = \"q\" \r\n"},
    {"==key=v\n", "key", "new", "==key=new\n"},
    {"\"key\" = \"v\"\n", "key", "a b", "\"key\" =a b\n"},
    {"key=\n", "key", "", "key=\n"},
};

TEST_F(KeyValue, SetRewritesByteForByte) {
    for (const auto& c : kSetCases) {
        SCOPED_TRACE(testing::Message() << "before: " << testing::PrintToString(std::string(c.before)));
        const std::string path = Write("conf", c.before);
        // Success is 1, not 0.
        ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, nullptr), 1);
        EXPECT_EQ(Read("conf"), c.after);
        EXPECT_EQ(Entries(), std::set<std::string>{"conf"}) << "no temporary file left";
    }
}

TEST_F(KeyValue, SetUsesTheCallersFormat) {
    const std::string path = Write("msg", "extramsg=\"old\"\nother=1\n");
    // The format takes the key and then the value, so quotes written here surround the new value.
    // Get strips them when reading back: 9 letters plus NUL give 10.
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "extramsg", "disk full", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(Read("msg"), "extramsg=\"disk full\"\nother=1\n");
    char value[32];
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "extramsg", value, sizeof value, 0), 10);
    EXPECT_STREQ(value, "disk full");
}

TEST_F(KeyValue, SetCreatesAMissingFileWithTheDefaultMode) {
    // umask is set to 022 around the call and restored right after, so the 0644 below does not
    // depend on the runner's umask and later tests keep theirs.
    const mode_t mask = umask(022);
    const std::string path = Path("new.conf");
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr), 1);
    umask(mask);
    EXPECT_EQ(Read("new.conf"), "key=v\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(KeyValue, SetCarriesOwnerGroupAndModeOver) {
    const std::string path = Write("conf", "a=1\n");
    // The owner change needs root, so without it only mode, owner and group equality are checked
    // against the test user's own ids.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 06751), 0);  // after chown, which clears set-id bits
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "b", "2", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced through a rename";
    EXPECT_EQ(after.st_mode & 07777, 06751u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
    }
    EXPECT_EQ(Read("conf"), "a=1\nb=2\n");
}

// Each case must fail without creating anything. The final Entries check shows no temporary and no
// file "x" was left.
TEST_F(KeyValue, SetFailuresLeaveTheTargetAlone) {
    // A directory is not a configuration file.
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("dir").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    // Nothing is created inside the directory.
    EXPECT_TRUE(std::filesystem::is_empty(Path("dir")));

    // A link loop fails to open for another reason than absence: nothing is created.
    ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("loop").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);

    // A dangling link in the place of a missing file is not followed.
    ASSERT_EQ(symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("dangling").c_str(), "k", "v", nullptr), -1);
    // Creating the link's target would mean the link had been followed.
    EXPECT_FALSE(std::filesystem::exists(Path("target")));

    EXPECT_EQ(VLIBCFileSetKeyValue(Path("x").c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(Entries(), (std::set<std::string>{"dir", "loop", "dangling"}));
}

TEST_F(KeyValue, OnlyARegularFileIsReadOrRewritten) {
    // What a hostile /tmp may hold in the place of a key-value file; each would
    // block the caller for ever or feed it without end.
    struct Case {
        const char* what;
        std::function<int(const char*)> plant;
    };
    const Case kCases[] = {
        {"FIFO", [](const char* p) { return mkfifo(p, 0600); }},
        {"link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
        {"directory", [](const char* p) { return mkdir(p, 0700); }},
    };
    const std::string path = Path("update.message");
    alarm(20);  // a read that blocks fails the test instead of hanging it
    for (const Case& c : kCases) {
        ASSERT_EQ(c.plant(path.c_str()), 0) << c.what;
        char value[16];
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", value, sizeof value, 0), -1) << c.what;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN) << c.what;
        EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), -1) << c.what;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN) << c.what;
        // After each refusal only the planted entry remains, so neither call left a temporary
        // beside it.
        EXPECT_EQ(Entries(), std::set<std::string>{"update.message"}) << c.what;  // no temporary left
        // remove also deletes the empty directory and the link itself, readying the name for the
        // next case.
        ASSERT_EQ(remove(path.c_str()), 0) << c.what;
    }
    // Cancels the pending alarm so it cannot fire during a later test.
    alarm(0);
}

TEST_F(KeyValue, SetNeverTruncatesAFileItCannotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const uid_t user = 4321;
    const std::string path = Write("conf", "keep=1\n");
    // The directory is given to the same user, so the user can create entries beside the file.
    // Only the unreadable file should make the call fail.
    ASSERT_EQ(chown(dir_.c_str(), user, user), 0);
    ASSERT_EQ(chown(path.c_str(), user, user), 0);
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // writable, not readable

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit 90 marks that the child could not take the user's identity. Exit 91 marks that the
        // call did not fail with VLIB_ERR_OPEN.
        if (setgid(user) != 0 || setuid(user) != 0) _exit(90);
        const int rc = VLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr);
        _exit(rc == -1 && VLIBCErrGet() == VLIB_ERR_OPEN ? 0 : 91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent, as root, can still read the file and sees it unchanged.
    EXPECT_EQ(Read("conf"), "keep=1\n");
}

TEST_F(KeyValue, ConcurrentRewritesNeverLeaveAMixture) {
    // Values of 4000 bytes make each rewrite long enough for reads to land while a replacement is
    // being written.
    const std::string big_a(4000, 'a');
    const std::string big_b(4000, 'b');
    const std::string head = "# settings\nother=keep\n";
    const std::string path = Write("conf", head + "k=start\n");
    // Any read must equal one of these three whole contents. Anything else counts as a mixture.
    const std::set<std::string> allowed = {head + "k=start\n", head + "k=" + big_a + "\n", head + "k=" + big_b + "\n"};

    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            const std::string& value = w == 0 ? big_a : big_b;
            // Each writer rewrites its own value 150 times and exits 1 on the first failed call.
            for (int i = 0; i < 150; ++i) {
                if (VLIBCFileSetKeyValue(path.c_str(), "k", value.c_str(), nullptr) != 1) _exit(1);
            }
            _exit(0);
        }
    }
    // The writers are always waited for, so a failure never leaves them behind.
    int reads = 0;
    int mixtures = 0;
    int running = 2;
    // The parent reads without pause and polls both writers with WNOHANG, so it keeps sampling
    // until both have exited.
    while (running > 0) {
        mixtures += allowed.count(Read("conf")) == 1 ? 0 : 1;
        ++reads;
        for (pid_t& writer : writers) {
            int status = 0;
            if (writer > 0 && waitpid(writer, &status, WNOHANG) == writer) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                writer = -1;
                --running;
            }
        }
    }
    EXPECT_EQ(mixtures, 0) << "of " << reads << " reads";
    // More than 10 reads shows the check actually ran while the writers were busy.
    EXPECT_GT(reads, 10);
    // At least one writer's value must have landed.
    EXPECT_NE(Read("conf"), head + "k=start\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"conf"});
}

}  // namespace
