#include "updater/staging/staging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

struct ProgressCase {
    int64_t bytes;
    int64_t extractKiB;
    int value;
};

const ProgressCase kProgressCases[] = {
    {40 * 1024, 100, 28},           // 40 % of the declared size
    {90 * 1024, 100, 62},           // 0.7 x 90 falls just below 63 in double precision
    {100 * 1024, 100, 70},
    {1023, 100, 0},                 // whole KiB only
    {300 * 1024, 100, 70},          // more than declared: held at 100 %
    {50 * 1024, 0, 0},              // nothing declared: no division by zero
    {50 * 1024, -5, 0},             // a negative declaration never gives a negative value
    {std::numeric_limits<int64_t>::max() / 2, 1, 70},  // 64-bit arithmetic, no wrap to negative
    {(int64_t{3} << 40), int64_t{4} << 30, 52},        // 3 TiB of 4 TiB: beyond 32 bits
};

TEST(StagingProgress, ValueFollowsTheUnpackedShareOfTheDeclaredSize) {
    for (const ProgressCase& c : kProgressCases) {
        EXPECT_EQ(StagingProgressValue(c.bytes, c.extractKiB), c.value) << c.bytes << " of " << c.extractKiB;
    }
}

}  // namespace
