// The pure rules of the -p verdict: release labels, template filling, the
// strings file path, the volume room need and the "Ledgerly" major version.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "updater/checks/package_verdict.h"
#include "updater/checks/space_rules.h"

namespace {

// Combined is major * 100 + minor. Below 201 the label is 2.1, below 403 it is 4.3 and below 500
// it is 5.0. From 500 on the build decides: 500 with build 5564 needs 5.2-5565, while 500 with
// build 5565 needs 6.0-7321.
TEST(PackageVerdict, RequiredReleaseFollowsCombinedVersionThenBuild) {
    struct Case { int combined; int build; const char* label; };
    const Case kCases[] = {
        {200, 7000, "2.1"},      {201, 7000, "4.3"},      {402, 7000, "4.3"},      {403, 7000, "5.0"},
        {499, 7000, "5.0"},      {500, 5564, "5.2-5565"}, {502, 5564, "5.2-5565"}, {500, 5565, "6.0-7321"},
        {602, 7320, "6.0-7321"},
    };
    for (const Case& c : kCases) {
        EXPECT_STREQ(RequiredReleaseLabel(c.combined, c.build), c.label) << c.combined << " " << c.build;
    }
}

// Only the first %s is replaced. Later %s, %d, %n and a lone % are copied as text, and the value
// is inserted verbatim. The size includes the terminator, so size 6 keeps the five characters
// abXYZ.
TEST(PackageVerdict, TemplateIsTextWithOnlyItsFirstPlaceholderReplaced) {
    struct Case { const char* tmpl; const char* value; size_t size; const char* out; };
    const Case kCases[] = {
        {"Please install %s first.", "KOS 6.0-7321", 8192, "Please install KOS 6.0-7321 first."},
        {"%s", "a%sb", 8192, "a%sb"},                        // the value is never read as a template
        {"%s then %s and %d %n 100%", "X", 8192, "X then %s and %d %n 100%"},
        {"no placeholder", "X", 8192, "no placeholder"},
        {"", "X", 8192, ""},                                  // a missing key stays empty
        {"ab%scd", "XYZ", 6, "abXYZ"},                       // cut to the buffer
    };
    for (const Case& c : kCases) {
        char out[8192];
        FillTemplate(c.tmpl, c.value, out, c.size);
        EXPECT_STREQ(out, c.out) << c.tmpl;
    }
}

// The path is dir/texts/<language>/strings. A language that is empty, ".", ".." or contains any
// slash is refused, while "..." passes as an ordinary folder name.
TEST(PackageVerdict, LanguageOnlySelectsAFolderUnderTexts) {
    struct Case { const char* dir; const char* language; bool ok; const char* path; };
    const Case kCases[] = {
        {"/patch", "enu", true, "/patch/texts/enu/strings"},
        {".", "ger", true, "./texts/ger/strings"},
        {"/patch", "..", false, nullptr},
        {"/patch", ".", false, nullptr},
        {"/patch", "../..", false, nullptr},
        {"/patch", "a/b", false, nullptr},
        {"/patch", "/", false, nullptr},
        {"/patch", "", false, nullptr},
        {"/patch", "...", true, "/patch/texts/.../strings"},  // a plain (odd) folder name
    };
    for (const Case& c : kCases) {
        char out[64];
        EXPECT_EQ(StringsFilePath(c.dir, c.language, out, sizeof out), c.ok) << c.language;
        if (c.ok) {
            EXPECT_STREQ(out, c.path);
        }
    }
    char small[16];
    // /a/long/patch/dir/texts/enu/strings does not fit in 16 bytes, so the call reports failure
    // rather than a cut path.
    EXPECT_FALSE(StringsFilePath("/a/long/patch/dir", "enu", small, sizeof small));
}

// The need is twice the size. kMax / 2 = 4611686018427387903 doubles to 9223372036854775806, which
// is kMax - 1 and still fits.
TEST(PackageVerdict, VolumeNeedIsTwiceTheExtractSizeAndABrokenSizeHasNone) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case { int64_t size; bool ok; int64_t need; };
    const Case kCases[] = {
        {500, true, 1000},          {0, true, 0},              {kMax / 2, true, kMax - 1},
        {kMax / 2 + 1, false, kMax}, {kMax, false, kMax},       // the double overflows: the largest figure
        {-1, false, 0},             {kMin, false, 0},          // negative: the least figure
    };
    for (const Case& c : kCases) {
        // Starting at -7 shows that need is written in every case, including the refused ones.
        int64_t need = -7;
        EXPECT_EQ(VolumeRoomNeed(c.size, &need), c.ok) << c.size;
        EXPECT_EQ(need, c.need) << c.size;
    }
}

// Leading zeros are accepted ("02"). Zero, negative, non-numeric, empty and out-of-range text all
// count as not old.
TEST(PackageVerdict, OnlyMajorsOneAndTwoOfLedgerlyAreOld) {
    struct Case { const char* part; bool old; };
    const Case kCases[] = {
        {"1", true}, {"2", true}, {"02", true}, {"3", false}, {"0", false}, {"abc", false},
        {"-1", false}, {"", false}, {"99999999999999999999", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(LedgerlyMajorIsOld(c.part), c.old) << c.part;
}

}  // namespace
