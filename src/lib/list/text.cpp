/*
 * Splits and trims text. VLIBCStrTok cuts a heap copy of the input with VLIBCStrSepNonEmpty and
 * pushes each non-empty piece, which may move the caller's list block. VLIBCStrTrimSpace moves the
 * bytes TrimmedView keeps to the destination and NUL-terminates them.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <memory>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/list/list.h"

KEST_LOG_TAG("lib/list/text");

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

char* VLIBCStrSepNonEmpty(char** cursor, const char* delimiters) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) return nullptr;
    char* piece = nullptr;
    // strsep returns an empty piece for each delimiter that follows another; e.g. "a,,b" with ","
    // gives "a", then "b", then null once the cursor is null.
    do {
        piece = strsep(cursor, delimiters);
    } while (piece != nullptr && *piece == '\0');
    return piece;
}

int VLIBCStrTok(const char* text, const char* delimiters, SzList** list) {
    if (delimiters == nullptr || list == nullptr || *list == nullptr || text == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // strsep writes NULs into what it cuts, so the work is done on a copy freed on every return.
    UniqueCString copy(strdup(text));
    if (!copy) {
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char* cursor = copy.get();
    int pushed = 0;
    while (char* piece = VLIBCStrSepNonEmpty(&cursor, delimiters)) {
        // Pieces pushed before a failed push stay in the list.
        if (VLIBCSzListPush(list, piece) < 0) return -1;
        ++pushed;
    }
    return pushed;
}

int VLIBCStrTrimSpace(char* source, char* destination) {
    if (source == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t len = strlen(source);
    const auto from = reinterpret_cast<uintptr_t>(source);
    const auto to = reinterpret_cast<uintptr_t>(destination);
    // Writing forward into the text still to be read would overwrite it.
    if (len > INT_MAX || (destination != nullptr && to > from && to <= from + len)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    char* out = destination != nullptr ? destination : source;
    const std::string_view kept = TrimmedView(std::string_view(source, len));
    // `kept` starts at or after `source`, so a forward copy to `out` at or below it reads each
    // byte before writing over it.
    memmove(out, kept.data(), kept.size());
    out[kept.size()] = '\0';
    return static_cast<int>(kept.size());
}

std::string_view TrimmedView(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    // Only one pair of quotes goes, and only after trimming; "  \"a b\"\n" becomes a b with length
    // 3, and a lone quote stays.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}
