// A string list owned by one scope. Operations that may move the block take
// addr(), so the scope always frees the current block.
#pragma once

#include "lib/list/list.h"

class SzListScope {
public:
    explicit SzListScope(int size) : list_(VLIBCSzListAlloc(size)) {}
    SzListScope(const SzListScope&) = delete;
    SzListScope& operator=(const SzListScope&) = delete;
    ~SzListScope() { VLIBCSzListFree(list_); }

    SzList* get() const { return list_; }
    SzList** addr() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    SzList* list_;
};
