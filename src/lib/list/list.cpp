/*
 * Keeps a list of C strings in one heap block: the header, then the slot array growing up from it,
 * then the copied texts growing down from the block's end, with `free` counting the bytes between.
 * Inserting copies the text below text_top and stores its address in a slot. When `free` is short,
 * Repacked builds a block twice the size, again and again until the item fits, and the caller's
 * pointer is swapped only after the copy succeeds. Removing only shifts slots, so a removed item's
 * text stays in place until a repack leaves it behind. Gap slots all point at the block's last
 * byte, a NUL, which is how Find tells them from stored texts.
 */
#include "lib/list/list.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/errors/errors.h"

KEST_LOG_TAG("lib/list/list");

namespace {

// Smallest block VLIBCSzListAlloc creates; a request for 100 bytes still gets 512.
constexpr int kMinSize = 512;
// The slot array starts right after the header, so this is both the header's size and the slots'
// offset in the block.
constexpr int kHeader = static_cast<int>(sizeof(SzList));
constexpr int kSlot = static_cast<int>(sizeof(char*));

char** Slots(SzList* list) { return reinterpret_cast<char**>(reinterpret_cast<char*>(list) + kHeader); }
char* const* Slots(const SzList* list) {
    return reinterpret_cast<char* const*>(reinterpret_cast<const char*>(list) + kHeader);
}
// One past the block's last byte: where text_top stands before any text is stored.
char* BlockEnd(SzList* list) { return reinterpret_cast<char*>(list) + list->total; }

SzList* NewBlock(int size) {
    auto* list = static_cast<SzList*>(malloc(static_cast<size_t>(size)));
    if (list == nullptr) return nullptr;
    list->total = size;
    list->count = 0;
    list->free = size - kHeader;
    list->kind = 0;
    list->text_top = BlockEnd(list);
    // The first stored text of two or more bytes ends on this byte, and its terminator is also
    // NUL, so the byte stays NUL while gap slots point at it.
    list->empty_item = BlockEnd(list) - 1;
    *list->empty_item = '\0';
    return list;
}

// Extra bytes a text of `len` bytes needs below text_top. The block's last
// byte is the gaps' empty item, and a text stored there (an empty text that is
// the block's first) would be taken for a gap: such a text goes one byte lower.
int Pad(const SzList* list, size_t len) { return list->text_top - len == list->empty_item ? 1 : 0; }

// A block of twice the size holding the same items; the texts of removed
// items are left behind. `from` is not freed.
SzList* Repacked(const SzList* from) {
    // Doubling beyond INT_MAX would overflow the int `total`, so such a block cannot grow.
    if (from->total > INT_MAX / 2) return nullptr;
    SzList* to = NewBlock(from->total * 2);
    if (to == nullptr) return nullptr;
    to->count = from->count;
    to->kind = from->kind;
    char* const* src = Slots(from);
    char** dst = Slots(to);
    for (int i = 0; i < from->count; ++i) {
        // Gap slots are recognised by address and repointed at the new block's empty item; they
        // cost a slot but no text bytes.
        if (src[i] == from->empty_item) {
            dst[i] = to->empty_item;
            to->free -= kSlot;
            continue;
        }
        // Item 0 is copied first, so it ends up right under the block's end and later items lie
        // lower.
        const int len = static_cast<int>(strlen(src[i])) + 1;
        const int pad = Pad(to, static_cast<size_t>(len));
        to->text_top -= len + pad;
        memcpy(to->text_top, src[i], static_cast<size_t>(len));
        dst[i] = to->text_top;
        to->free -= kSlot + len + pad;
    }
    return to;
}

}  // namespace

SzList* VLIBCSzListAlloc(int size) {
    SzList* list = NewBlock(size < kMinSize ? kMinSize : size);
    if (list == nullptr) VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
    return list;
}

void VLIBCSzListFree(SzList* list) { free(list); }

const char* VLIBCSzListGet(const SzList* list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return Slots(list)[index];
}

int VLIBCSzListFind(const SzList* list, const char* text) {
    if (list == nullptr || text == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    char* const* slots = Slots(list);
    for (int i = 0; i < list->count; ++i) {
        // The address test keeps gap slots from matching an empty `text`, while a stored empty
        // text does match.
        if (slots[i] != list->empty_item && strcmp(slots[i], text) == 0) return i;
    }
    return -1;
}

int VLIBCSzListInsert(SzList** list, int index, const char* text) {
    if (list == nullptr || *list == nullptr || text == nullptr || index < 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    SzList* const original = *list;
    const int count = original->count;
    const size_t len = strlen(text) + 1;
    // Bytes needed: the text with its NUL, one slot, and one slot per gap when inserting past the
    // end; e.g. on a 64-bit build, count 2, index 5 and "ab" need 3 + 8 + 3 * 8 = 35.
    long long room = static_cast<long long>(len) + kSlot;
    if (index >= count) room += static_cast<long long>(index - count) * kSlot;
    // Summed in long long so a large index cannot wrap; anything above INT_MAX cannot fit the
    // block's int counters.
    if (room > INT_MAX) {
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // The original block is freed only after the copy: `text` may be one of its items.
    SzList* target = original;
    // One doubling may not be enough, so the loop repeats; on a 64-bit build a 2000-character text
    // on an empty 512-byte block grows it to 1024, then 2048 bytes.
    while (target->free < room + Pad(target, len)) {
        SzList* grown = Repacked(target);
        // Intermediate blocks are freed once replaced; the original stays until the end so `text`
        // and the caller's list remain valid if a later doubling fails.
        if (target != original) free(target);
        if (grown == nullptr) {
            VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        target = grown;
    }

    // Taken on the final block, whose text_top decides whether an empty text would land on the
    // empty item.
    const int pad = Pad(target, len);
    room += pad;
    target->text_top -= len + static_cast<size_t>(pad);
    memcpy(target->text_top, text, len);
    char** slots = Slots(target);
    if (index < count) {
        // Only the slots move up one; the texts stay where they are.
        memmove(&slots[index + 1], &slots[index], static_cast<size_t>(count - index) * kSlot);
        target->count = count + 1;
    } else {
        // Skipped slots become gaps pointing at the empty item.
        for (int i = count; i < index; ++i) slots[i] = target->empty_item;
        target->count = index + 1;
    }
    slots[index] = target->text_top;
    // `room` now covers the text, its padding, the new slot and any gap slots, all taken from free
    // at once.
    target->free -= static_cast<int>(room);

    // The caller's pointer changes only when the block moved; on every earlier -1 it still holds
    // the original.
    if (target != original) {
        free(original);
        *list = target;
    }
    return index;
}

int VLIBCSzListPush(SzList** list, const char* text) {
    if (list == nullptr || *list == nullptr || text == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    return VLIBCSzListInsert(list, (*list)->count, text);
}

const char* VLIBCSzListRemove(SzList* list, int index) {
    if (list == nullptr || list->count == 0 || index < 0 || index >= list->count) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char** slots = Slots(list);
    const char* text = slots[index];
    // The returned text still lies in the block with no slot pointing at it; only the slot's bytes
    // go back to free.
    memmove(&slots[index], &slots[index + 1], static_cast<size_t>(list->count - index - 1) * kSlot);
    --list->count;
    list->free += kSlot;
    return text;
}

void VLIBCSzListRemoveAll(SzList* list) {
    if (list == nullptr) return;
    list->count = 0;
    // Unlike Remove, this makes every text byte reusable at once, so texts returned earlier may be
    // overwritten by the next insert.
    list->text_top = BlockEnd(list);
    list->free = list->total - kHeader;
}

SzList* VLIBCSzListExpand(SzList* list) {
    if (list == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    SzList* grown = Repacked(list);
    if (grown == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Freed only after the repack succeeded, so on failure the caller keeps a valid list.
    free(list);
    return grown;
}

int VLIBCSzListDump2Str(const SzList* list, const char* separator, char* buffer, int size) {
    if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        KLOG(LOG_ERR, "%s:%d Parameter error");
        return -1;
    }
    // The zero fill leaves the result NUL-terminated, since the check below always keeps one byte
    // unused.
    memset(buffer, 0, static_cast<size_t>(size));
    const size_t sepLen = strlen(separator);
    char* const* slots = Slots(list);
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const size_t itemLen = strlen(slots[i]);
        const size_t gap = i > 0 ? sepLen : 0;
        // The `>=` keeps one byte for the terminator; e.g. size 8, separator ", ", items "ab" and
        // "cd" give total 6, and a third item "e" needs 3 of the 2 bytes left, returning -1 with
        // the partial join left in the buffer.
        if (itemLen + gap >= static_cast<size_t>(size) - total) {
            VLIB_ERR_SET(VLIB_ERR_DUMP_TOO_SMALL);
            return -1;
        }
        memcpy(buffer + total, separator, gap);
        memcpy(buffer + total + gap, slots[i], itemLen);
        total += gap + itemLen;
    }
    return static_cast<int>(total);
}
