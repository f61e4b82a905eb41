// Input: one byte giving the number of delimiter bytes (0-3), the delimiters,
// then the text. The tokens pushed onto a list that already holds an item,
// its growth included, must be the non-empty pieces in order, and joining
// the list must give them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "key_value_support.h"
#include "lib/list/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t delimCount = data[0] % 4;
    if (size < 1 + delimCount) return 0;
    const std::string delims(CText(std::string_view(reinterpret_cast<const char*>(data) + 1, delimCount)));
    const std::string text(
        CText(std::string_view(reinterpret_cast<const char*>(data) + 1 + delimCount, size - 1 - delimCount)));

    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (delims.find(c) == std::string::npos) {
            current += c;
            continue;
        }
        if (!current.empty()) pieces.push_back(current);
        current.clear();
    }
    if (!current.empty()) pieces.push_back(current);

    SzListScope list(0);
    if (!list || VLIBCSzListPush(list.addr(), "first") != 0) abort();
    if (VLIBCStrTok(text.c_str(), delims.c_str(), list.addr()) != static_cast<int>(pieces.size())) abort();
    if (list.count() != static_cast<int>(pieces.size()) + 1) abort();

    std::string joined = "first";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != list[static_cast<int>(i) + 1]) abort();
        const int found = VLIBCSzListFind(list.get(), pieces[i].c_str());
        if (found < 0 || found > static_cast<int>(i) + 1 || pieces[i] != list[found]) abort();
        joined += "|" + pieces[i];
    }
    std::string buffer(joined.size() + 1, 'X');
    if (VLIBCSzListDump2Str(list.get(), "|", buffer.data(), static_cast<int>(buffer.size())) !=
            static_cast<int>(joined.size()) ||
        strcmp(buffer.c_str(), joined.c_str()) != 0) {
        abort();
    }
    if (VLIBCSzListDump2Str(list.get(), "|", buffer.data(), static_cast<int>(joined.size())) != -1) abort();
    return 0;
}
