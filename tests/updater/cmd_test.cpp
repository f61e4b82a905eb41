/*
 * Checks that Cmd fills a printf-style format, single-quoting each string while numbers and %%
 * pass through, and that a real shell gets each quoted value back intact.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "updater/runtime/cmd.h"

namespace {

// Runs the command through popen's shell and returns its output.
std::string ShellEcho(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
}

TEST(Cmd, QuotesEveryTextAndKeepsNumbersAndTheFormat) {
    EXPECT_EQ(Cmd("/bin/cp -f %s %s", "/a b/c", "/tmp/bootmnt"), "/bin/cp -f '/a b/c' '/tmp/bootmnt'");
    EXPECT_EQ(Cmd("/bin/rm -f %s/%s", "/tmp/bootmnt", "zImage"), "/bin/rm -f '/tmp/bootmnt'/'zImage'");
    EXPECT_EQ(Cmd("exit %d; echo 100%%", 3), "exit 3; echo 100%");
    EXPECT_EQ(Cmd("/usr/bin/xz -cd %s > %s", std::string("in"), "out"), "/usr/bin/xz -cd 'in' > 'out'");
}

TEST(Cmd, HostileValuesReachTheCommandAsData) {
    const char* kValues[] = {
        "it's", "a;b", "$(touch /tmp/cmd_test_pwned)", "`id`", "line\nbreak", "\\", "\"q\"", "*", "", "-n",
    };
    for (const char* value : kValues) {
        // printf '%s' adds no newline, so the output matches only if the value arrived as one
        // intact word.
        EXPECT_EQ(ShellEcho(Cmd("printf '%%s' %s", value)), value) << value;
    }
    EXPECT_NE(access("/tmp/cmd_test_pwned", F_OK), 0);
}

}  // namespace
