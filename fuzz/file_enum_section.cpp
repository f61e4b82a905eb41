// Input: the file content. The section list must be the bracketed headers in
// order, stopping with -1 at the first header line of 1024 bytes or more.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_value_support.h"
#include "lib/file/file.h"
#include "lib/list/list.h"

namespace {

// A line is a header when its C-string text starts with '[' and, once trailing whitespace is
// dropped, ends with ']'; "[net] \n" is a header, "[net] x" is not.
bool OracleIsHeader(std::string_view text) {
    if (text.empty() || text[0] != '[') return false;
    while (isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text.back() == ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir scratch;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::string path = scratch.Path("conf");
    WriteFile(path, content);

    // The list already holds "kept", so the checks below show that the enumeration appends after
    // existing items and counts them in its return value.
    std::vector<std::string> expected = {"kept"};
    bool tooLong = false;
    for (std::string_view line : SplitLines(content)) {
        const std::string_view text = CText(line);
        if (!OracleIsHeader(text)) continue;
        // The 1024-byte limit applies to the raw line, NUL bytes and line end included, not to the
        // trimmed text; headers before the long one stay in the list.
        if (line.size() >= 1024) {
            tooLong = true;
            break;
        }
        // The name runs from after '[' up to the last ']', so "[a]b]" gives "a]b".
        expected.emplace_back(text.substr(1, text.rfind(']') - 1));
    }

    SzListScope list(0);
    if (!list || VLIBCSzListPush(list.addr(), "kept") != 0) abort();
    const int ret = VLIBCFileEnumSection(path.c_str(), list.addr());
    // On success the return is the list's whole count, "kept" included; on -1 the list must still
    // hold exactly the headers read before the long line.
    if (ret != (tooLong ? -1 : static_cast<int>(expected.size()))) abort();
    if (list.count() != static_cast<int>(expected.size())) abort();
    for (int i = 0; i < list.count(); ++i) {
        if (expected[static_cast<size_t>(i)] != list[i]) abort();
    }
    return 0;
}
