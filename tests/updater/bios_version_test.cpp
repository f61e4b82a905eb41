#include <gtest/gtest.h>

#include "updater/flash/bios_update.h"

namespace {

struct Case {
    const char* line;
    int version;
};

const Case kCases[] = {
    {"ABC12\n", 12},    // the prefix is skipped whatever it holds
    {"R1.16", 16},
    {"ABC100", 100},    // the highest accepted
    {"ABC101", -1},     // above it
    {"ABC-1", -1},      // negative
    {"ABC99999999999999999999", -1},  // overflow saturates, out of range
    {"ABC\n", 0},       // only a newline after the prefix reads as 0
    {"ABCx", 0},        // no digits
    {"ABC", -1},        // three characters: nothing to parse
    {"", -1},
    {nullptr, -1},
};

TEST(BiosVersion, NumberAfterTheThreeCharacterPrefix) {
    for (const Case& c : kCases) EXPECT_EQ(ParseBiosVersion(c.line), c.version) << (c.line ? c.line : "(null)");
}

}  // namespace
