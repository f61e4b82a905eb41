#include <gtest/gtest.h>

#include "ccc/ccc.h"

namespace {

TEST(CccPrepareErrorCode, BothCallersTurnResultsIntoTheSameCodes) {
    struct Case { int result; int code; };
    const Case kCases[] = {
        {0, 0}, {1, 0},      // prepared, or already in an incompatible upgrade: go on
        {2, 56}, {3, 58},
        {4, 57}, {-1, 57},   // no tool; versions not comparable
        {5, 57}, {255, 57},  // any other exit status of the tool
    };
    for (const Case& c : kCases) EXPECT_EQ(CccPrepareErrorCode(c.result), c.code) << c.result;
}

}  // namespace
