/*
 * Checks the SzList string list, which keeps a header, item slots and item texts in one block of
 * total bytes. free counts the bytes not taken by header, slots and live texts. Gap slots point at
 * empty_item, the block's last byte, which holds a NUL. A real empty text gets its own byte. Calls
 * taking SzList** may move the block, and VLIBCSzListExpand copies into a block of twice the size,
 * dropping removed texts. SzListScope owns the block and frees it at scope end, which is why tests
 * that expand by hand point the scope at the new block.
 */
#include "lib/list/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "support/test_lists.h"

namespace {

constexpr int kHeader = static_cast<int>(sizeof(SzList));
constexpr int kSlot = static_cast<int>(sizeof(char*));

// Room accounting of a list that had no removals since its last repack.
int ExpectedFree(const SzList* list) {
    // Each gap slot shares empty_item and adds no text bytes. A real "" costs one byte for its
    // NUL.
    int used = kHeader + list->count * kSlot;
    for (int i = 0; i < list->count; ++i) {
        const char* text = VLIBCSzListGet(list, i);
        if (text != list->empty_item) used += static_cast<int>(strlen(text)) + 1;
    }
    return list->total - used;
}

TEST(SzList, AllocRaisesSmallSizesTo512) {
    const struct {
        int requested;
        int total;
    } kCases[] = {{0, 512}, {-5, 512}, {100, 512}, {1024, 1024}};
    for (const auto& c : kCases) {
        SzListScope list(c.requested);
        ASSERT_TRUE(list) << c.requested;
        EXPECT_EQ(list.get()->total, c.total);
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(list.get()->free, c.total - kHeader);
        EXPECT_EQ(list.get()->empty_item, reinterpret_cast<char*>(list.get()) + c.total - 1);
        EXPECT_EQ(*list.get()->empty_item, '\0');
        EXPECT_EQ(list.get()->text_top, reinterpret_cast<char*>(list.get()) + c.total);
    }
}

TEST(SzList, InsertPastTheEndLeavesEmptyGapsThatFindSkips) {
    SzListScope list;
    // Inserting at 5 into an empty list returns 5 and leaves slots 0 to 4 as gaps.
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 5, "x"), 5);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"", "", "", "", "", "x"}));
    EXPECT_EQ(list.get()->free, ExpectedFree(list.get()));
    // Find skips gap slots, so "" is not found among them.
    EXPECT_EQ(VLIBCSzListFind(list.get(), ""), -1);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "x"), 5);

    // A real empty item is found; the gaps before it still are not.
    ASSERT_EQ(VLIBCSzListPush(list.addr(), ""), 6);
    EXPECT_EQ(VLIBCSzListFind(list.get(), ""), 6);
}

TEST(SzList, AnEmptyTextIsAnItemNotAGap) {
    // Pushed first into a fresh block, after a repack, and after RemoveAll.
    SzList* list = VLIBCSzListAlloc(512);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VLIBCSzListPush(&list, ""), 0);
    EXPECT_EQ(VLIBCSzListFind(list, ""), 0);
    // The pushed "" is stored as its own text, not as a pointer to empty_item, which is what lets
    // Find tell it apart from a gap.
    EXPECT_NE(VLIBCSzListGet(list, 0), list->empty_item);
    SzList* grown = VLIBCSzListExpand(list);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(VLIBCSzListFind(grown, ""), 0);
    VLIBCSzListRemoveAll(grown);
    // After RemoveAll, inserting "" at 2 makes slots 0 and 1 gaps and slot 2 a real item.
    ASSERT_EQ(VLIBCSzListInsert(&grown, 2, ""), 2);  // two gaps, then the text
    EXPECT_EQ(VLIBCSzListFind(grown, ""), 2);
    EXPECT_EQ(VLIBCSzListGet(grown, 0), grown->empty_item);
    VLIBCSzListFree(grown);
}

TEST(SzList, InsertBelowCountShiftsTheRestUp) {
    SzListScope list;
    for (const char* t : {"a", "b", "c"}) ASSERT_GE(VLIBCSzListPush(list.addr(), t), 0);
    // Inserting below count moves later items up one slot. Inserting at 0 puts the new text first.
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 1, "x"), 1);
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 0, "y"), 0);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"y", "a", "x", "b", "c"}));
    EXPECT_EQ(VLIBCSzListFind(list.get(), "b"), 3);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "B"), -1);
    EXPECT_EQ(list.get()->free, ExpectedFree(list.get()));
}

TEST(SzList, PushBeyondTheBlockMovesItAndKeepsEveryItem) {
    SzListScope list;
    const SzList* first = list.get();
    std::vector<std::string> expected;
    int moves = 0;
    // The lengths grow with i % 13, so the texts fill the block at varying rates and force several
    // moves.
    for (int i = 0; i < 200; ++i) {
        const SzList* before = list.get();
        expected.push_back("item-" + std::to_string(i) + std::string(static_cast<size_t>(i % 13), '#'));
        ASSERT_EQ(VLIBCSzListPush(list.addr(), expected.back().c_str()), i);
        if (list.get() != before) ++moves;
    }
    EXPECT_NE(list.get(), first);
    EXPECT_GE(moves, 3);
    // A power of two has no bits in common with itself minus one, so this holds only if every
    // growth doubled from 512.
    EXPECT_EQ(list.get()->total & (list.get()->total - 1), 0) << "growth doubles 512";
    EXPECT_EQ(Items(list.get()), expected);
    EXPECT_EQ(list.get()->free, ExpectedFree(list.get()));
}

TEST(SzList, PushOfOneOfItsOwnItemsSurvivesTheMove) {
    SzListScope list;
    const std::string text(200, 'q');
    ASSERT_EQ(VLIBCSzListPush(list.addr(), text.c_str()), 0);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), text.c_str()), 1);
    const SzList* before = list.get();
    // The source text lies inside the block that this push moves, and it must still be copied
    // intact.
    ASSERT_EQ(VLIBCSzListPush(list.addr(), VLIBCSzListGet(list.get(), 0)), 2);
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{text, text, text}));
}

TEST(SzList, RemoveKeepsOrderAndTheTextReadableUntilTheNextRepack) {
    SzListScope list;
    for (const char* t : {"alpha", "beta", "gamma"}) ASSERT_GE(VLIBCSzListPush(list.addr(), t), 0);
    const int freeBefore = list.get()->free;
    const char* removed = VLIBCSzListRemove(list.get(), 0);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "alpha");
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"beta", "gamma"}));
    // Removing returns the pointer to the old text, which is still readable. Only the slot's bytes
    // come back to free, and the text's bytes stay counted until a repack.
    EXPECT_EQ(list.get()->free, freeBefore + kSlot) << "only the slot comes back";

    SzList* grown = VLIBCSzListExpand(list.get());
    ASSERT_NE(grown, nullptr);
    *list.addr() = grown;
    EXPECT_EQ(grown->total, 1024);
    EXPECT_EQ(Items(grown), (std::vector<std::string>{"beta", "gamma"}));
    // After Expand the removed "alpha" is gone, so free again matches the live items.
    EXPECT_EQ(grown->free, ExpectedFree(grown)) << "the removed text is not carried over";
}

TEST(SzList, ExpandKeepsGapSlotsAsGaps) {
    SzListScope list;
    ASSERT_EQ(VLIBCSzListInsert(list.addr(), 2, "z"), 2);
    SzList* grown = VLIBCSzListExpand(list.get());
    ASSERT_NE(grown, nullptr);
    *list.addr() = grown;
    // The gaps point at the new block's empty_item, not the old one's.
    EXPECT_EQ(VLIBCSzListGet(grown, 0), grown->empty_item);
    EXPECT_EQ(VLIBCSzListGet(grown, 1), grown->empty_item);
    EXPECT_EQ(Items(grown), (std::vector<std::string>{"", "", "z"}));
    EXPECT_EQ(grown->free, ExpectedFree(grown));
}

TEST(SzList, RemoveAllEmptiesButKeepsTheBlock) {
    SzListScope list;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(VLIBCSzListPush(list.addr(), "0123456789"), i);
    const int total = list.get()->total;
    ASSERT_GT(total, 512);
    VLIBCSzListRemoveAll(list.get());
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get()->total, total);
    // RemoveAll keeps the grown block and its total, setting free back to total minus kHeader. A
    // null list is accepted without effect.
    EXPECT_EQ(list.get()->free, total - kHeader);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "again"), 0);
    EXPECT_STREQ(list[0], "again");
    VLIBCSzListRemoveAll(nullptr);
}

TEST(SzList, BadArgumentsSetTheRecord) {
    SzListScope list;
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "a"), 0);
    SzList* none = nullptr;
    SzList** holder = list.addr();
    SzList** noList = &none;
    struct Case {
        const char* name;
        bool (*call)(SzList** list, SzList** noList);  // true: refused as it should be
    };
    const Case kCases[] = {
        {"get past the end", [](SzList** l, SzList**) { return VLIBCSzListGet(*l, 1) == nullptr; }},
        {"get below 0", [](SzList** l, SzList**) { return VLIBCSzListGet(*l, -1) == nullptr; }},
        {"insert below 0", [](SzList** l, SzList**) { return VLIBCSzListInsert(l, -1, "x") == -1; }},
        {"push onto no list", [](SzList**, SzList** n) { return VLIBCSzListPush(n, "x") == -1; }},
        {"push no text", [](SzList** l, SzList**) { return VLIBCSzListPush(l, nullptr) == -1; }},
        {"find no text", [](SzList** l, SzList**) { return VLIBCSzListFind(*l, nullptr) == -1; }},
    };
    for (const Case& c : kCases) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_TRUE(c.call(holder, noList)) << c.name;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS) << c.name;
    }
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a"}));

    // Removing index 1 of a one-item list returns null.
    EXPECT_EQ(VLIBCSzListRemove(list.get(), 1), nullptr);
    VLIBCSzListRemoveAll(list.get());
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCSzListRemove(list.get(), 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);

    // A miss is not an error.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCSzListFind(list.get(), "a"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
}

TEST(SzList, InsertThatCannotGrowLeavesTheListAsItWas) {
    SzListScope list;
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "keep"), 0);
    const SzList* before = list.get();
    // An index this large needs more slot room than can be had, so the insert fails with
    // VLIB_ERR_OUT_OF_MEMORY. The block pointer and items stay as they were.
    EXPECT_EQ(VLIBCSzListInsert(list.addr(), 0x7fffffff, "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"keep"}));
}

TEST(SzList, Dump2StrJoinsWithinTheBuffer) {
    SzListScope list;
    char buffer[16];
    // An empty list joins to "" and returns 0.
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    ASSERT_EQ(VLIBCSzListPush(list.addr(), "a"), 0);
    ASSERT_EQ(VLIBCSzListPush(list.addr(), "b"), 1);
    memset(buffer, 'X', sizeof buffer);
    // The return is the joined length without the NUL. "a, b" is 4 bytes, so a size of 5 is just
    // enough.
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buffer, 5), 4);
    EXPECT_STREQ(buffer, "a, b");
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), "", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "ab");

    memset(buffer, 'X', sizeof buffer);
    // With size 4 the join stops after "a" and reports VLIB_ERR_DUMP_TOO_SMALL. The given 4 bytes
    // hold "a" and NULs, and byte 4 is never touched.
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buffer, 4), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_DUMP_TOO_SMALL);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0\0\0", 4)) << "holds what was joined so far";
    EXPECT_EQ(buffer[4], 'X') << "nothing written past the given size";

    // A size of 0 is a bad parameter, not a too-small buffer.
    EXPECT_EQ(VLIBCSzListDump2Str(list.get(), ", ", buffer, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

}  // namespace
