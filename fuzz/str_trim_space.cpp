// Input: the text. In place, into a separate buffer and into an earlier
// place of the same buffer, the trim must match a plain second reading of
// the rule; a destination inside the text is refused and changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "key_value_support.h"
#include "lib/list/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(CText(std::string_view(reinterpret_cast<const char*>(data), size)));
    const std::string expected(OracleTrim(text));
    const int expectedLen = static_cast<int>(expected.size());

    std::string inPlace = text;
    if (VLIBCStrTrimSpace(inPlace.data(), nullptr) != expectedLen || strcmp(inPlace.c_str(), expected.c_str()) != 0) {
        abort();
    }

    std::string source = text;
    std::string dest(text.size() + 1, 'X');
    if (VLIBCStrTrimSpace(source.data(), dest.data()) != expectedLen || strcmp(dest.c_str(), expected.c_str()) != 0 ||
        source != text) {
        abort();
    }

    std::string shifted = "ab" + text;
    if (VLIBCStrTrimSpace(shifted.data() + 2, shifted.data()) != expectedLen ||
        strcmp(shifted.c_str(), expected.c_str()) != 0) {
        abort();
    }

    if (!text.empty()) {
        std::string inside = text;
        if (VLIBCStrTrimSpace(inside.data(), inside.data() + 1) != -1 || inside != text) abort();
    }
    return 0;
}
