// String lists of the platform library and the text helpers that split and
// trim the appliance's configuration texts.
//
// An SzList is one heap block: the header, then the slot array growing up,
// then free room, then the copied texts growing down from the block's end.
// Operations that may move the block take the address of the caller's pointer.
#pragma once

#include <cstdint>
#include <string_view>

struct SzList {
    int32_t total;     // size of the whole block in bytes
    int32_t count;     // slots in use
    int32_t free;      // bytes between the slot array and the text area
    int32_t kind;      // always 0 (plain list)
    char* text_top;    // lowest byte of the text area in use; block end when empty
    char* empty_item;  // the block's last byte, always NUL: what gap slots point at
};

// New empty list of `size` bytes (at least 512), or null (out of memory).
SzList* VLIBCSzListAlloc(int size);
void VLIBCSzListFree(SzList* list);

// The text at `index` (an empty text for a gap slot), or null when out of range.
const char* VLIBCSzListGet(const SzList* list, int index);
// Index of the first item equal to `text` (gap slots never match), or -1.
int VLIBCSzListFind(const SzList* list, const char* text);

// Copies `text` into the list at `index`. Below count the items from `index`
// shift up; at or past count the slots in between become gap slots. Returns
// the index, or -1 (the list is left unchanged and valid).
int VLIBCSzListInsert(SzList** list, int index, const char* text);
// Appends a copy of `text`; returns its index or -1.
int VLIBCSzListPush(SzList** list, const char* text);
// Takes the item out of the list. Its text stays readable until the list is
// next changed or freed; its bytes are reclaimed by the next expansion.
const char* VLIBCSzListRemove(SzList* list, int index);
void VLIBCSzListRemoveAll(SzList* list);
// A list of twice the size holding the same items, the texts repacked; the
// old block is freed. Null when out of memory (the old list stays).
SzList* VLIBCSzListExpand(SzList* list);

// Joins the items with `separator` into `buffer` (zero-filled first).
// Returns the joined length, or -1 when it does not fit below `size`.
int VLIBCSzListDump2Str(const SzList* list, const char* separator, char* buffer, int size);

// Pushes every non-empty piece of `text` cut at any of `delimiters`. Returns
// the number of pieces pushed by this call, or -1.
int VLIBCStrTok(const char* text, const char* delimiters, SzList** list);
// Cuts the text at `*cursor` at its first delimiter (which becomes NUL) and
// moves the cursor past it (null when none remains), skipping empty pieces.
// Returns the next non-empty piece, or null.
char* VLIBCStrSepNonEmpty(char** cursor, const char* delimiters);
// Trims tab, line feed, carriage return and space from both ends, then drops
// one pair of enclosing double quotes. Writes the result to `destination`
// (null: over `source`) and returns its length, or -1.
int VLIBCStrTrimSpace(char* source, char* destination);
// The part of `text` that VLIBCStrTrimSpace keeps, without copying it.
std::string_view TrimmedView(std::string_view text);

// Frees the list it holds when the scope ends.
class SzListScope {
public:
    explicit SzListScope(int size = 512) : list_(VLIBCSzListAlloc(size)) {}
    SzListScope(const SzListScope&) = delete;
    SzListScope& operator=(const SzListScope&) = delete;
    ~SzListScope() { VLIBCSzListFree(list_); }

    SzList* get() const { return list_; }
    SzList** addr() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }
    int count() const { return list_ != nullptr ? list_->count : 0; }
    const char* operator[](int index) const { return VLIBCSzListGet(list_, index); }

private:
    SzList* list_;
};
