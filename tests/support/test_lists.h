// The texts of a list, for comparing a whole list in one expectation.
#pragma once

#include <string>
#include <vector>

#include "lib/list/list.h"

inline std::vector<std::string> Items(const SzList* list) {
    std::vector<std::string> items;
    for (int i = 0; list != nullptr && i < list->count; ++i) items.emplace_back(VLIBCSzListGet(list, i));
    return items;
}

inline std::vector<std::string> Items(const SzListScope& list) { return Items(list.get()); }
