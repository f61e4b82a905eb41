/*
 * Tests the list library's text helpers. VLIBCStrTok splits a string into a growable string list.
 * VLIBCStrSepNonEmpty walks a writable buffer with a cursor and skips empty pieces.
 * VLIBCStrTrimSpace strips blanks and one pair of surrounding quotes, either in place or into a
 * separate buffer. Each test checks return values, the list contents read through the support
 * helpers, and the error code left by refused calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/list/list.h"
#include "support/test_lists.h"

namespace {

// The return value counts only the pieces this call added. For example, ",,a,,b," with "," adds
// "a" and "b" and returns 2, while the "old" entry pushed earlier stays first.
TEST(StrTok, AddsOnlyNonEmptyPiecesAndCountsThisCallsOnly) {
    SzListScope list;
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "old"), 0);
    EXPECT_EQ(VLIBCStrTok(",,a,,b,", ",", list.addr()), 2);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"old", "a", "b"}));
    EXPECT_EQ(VLIBCStrTok(" x\ty ", " \t", list.addr()), 2);
    // Input made only of delimiters, or empty input, adds nothing and returns 0.
    EXPECT_EQ(VLIBCStrTok(",,,", ",", list.addr()), 0);
    EXPECT_EQ(VLIBCStrTok("", ",", list.addr()), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"old", "a", "b", "x", "y"}));
}

TEST(StrTok, GrowsTheCallersList) {
    SzListScope list;
    const SzList* before = list.get();
    std::string text;
    // 300 pieces, "0:" through "299:", make the list reallocate, which is why the list is passed
    // by address and the scope's pointer is expected to change.
    for (int i = 0; i < 300; ++i) text += std::to_string(i) + ":";
    EXPECT_EQ(VLIBCStrTok(text.c_str(), ":", list.addr()), 300);
    EXPECT_NE(list.get(), before);
    EXPECT_STREQ(list[299], "299");
}

TEST(StrTok, RejectsMissingArguments) {
    SzListScope list;
    SzList* none = nullptr;
    EXPECT_EQ(VLIBCStrTok(nullptr, ",", list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCStrTok("a", nullptr, list.addr()), -1);
    // A pointer to a null list is refused just like a null list pointer, and nothing is added.
    EXPECT_EQ(VLIBCStrTok("a", ",", &none), -1);
    EXPECT_EQ(VLIBCStrTok("a", ",", nullptr), -1);
    EXPECT_EQ(list.count(), 0);
}

TEST(StrSepNonEmpty, SkipsEmptyPiecesAndEndsTheCursor) {
    // Indices: '=' '=' 'k' '=' '=' 'v' '='. The first call skips two delimiters, cuts "k" at index
    // 3 and leaves the cursor at index 4.
    char text[] = "==k==v=";
    char* cursor = text;
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&cursor, "="), "k");
    EXPECT_EQ(cursor, text + 4);
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&cursor, "="), "v");
    // Once only empty pieces remain, the call returns null and sets the cursor to null, and
    // further calls keep returning null.
    EXPECT_EQ(VLIBCStrSepNonEmpty(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VLIBCStrSepNonEmpty(&cursor, "="), nullptr);

    char last[] = "tail";
    cursor = last;
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&cursor, "="), "tail");
    // A piece with no delimiter after it is returned whole, and the cursor ends at once.
    EXPECT_EQ(cursor, nullptr) << "no delimiter left";
    EXPECT_EQ(VLIBCStrSepNonEmpty(nullptr, "="), nullptr);
}

TEST(StrTrimSpace, TrimsBlanksAndOnePairOfQuotes) {
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {" \t\r\n ", ""},         // blanks only
        {"", ""},                 //
        {"\"\"", ""},             // the pair goes, nothing between
        {"  \"  ", "\""},         // a lone quote stays
        {"\"a", "\"a"},           // unpaired quote stays
        {" \"a b\" \n", "a b"},   // blanks inside the quotes stay
        {"\"\"x\"\"", "\"x\""},   // only one pair is removed
        {"\"a\"b\"", "a\"b"},     // inner quotes stay
        {"x \v", "x \v"},         // vertical tab is not a blank
        {"a\t b", "a\t b"},       //
    };
    // Each case runs twice: in place with a null destination, and into a separate buffer.
    for (const auto& c : kCases) {
        std::string inPlace = c.in;
        EXPECT_EQ(VLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out);

        std::string source = c.in;
        char dest[32];
        // Filling the buffer with 'X' makes the string check fail if the terminator is not
        // written.
        memset(dest, 'X', sizeof dest);
        EXPECT_EQ(VLIBCStrTrimSpace(source.data(), dest), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dest, c.out);
        EXPECT_EQ(source, c.in) << "a separate destination leaves the source alone";
    }
}

TEST(StrTrimSpace, RefusesADestinationInsideTheSource) {
    char text[] = "  ab  ";
    // The destination text + 1 lies inside the source, so the call returns -1 and the source is
    // left unchanged.
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(text, "  ab  ");
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, text), -1);

    // Moving to an earlier place of the same buffer is fine.
    char buffer[] = "xx  cd ";
    // The source buffer + 2 reads "  cd ", which trims to "cd", length 2, written from the start
    // of the buffer.
    EXPECT_EQ(VLIBCStrTrimSpace(buffer + 2, buffer), 2);
    EXPECT_STREQ(buffer, "cd");
}

}  // namespace
