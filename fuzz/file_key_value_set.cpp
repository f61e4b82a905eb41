// Input: the key, "\n", the value, "\n", then the file content. After the
// rewrite, the file must be the old one with the first line carrying the key
// replaced (later ones dropped) or the pair appended, every other line byte
// for byte; a following read must return the new value whenever the key and
// value can be read back at all; no temporary file may be left.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "key_value_support.h"
#include "lib/file/file.h"

namespace {

std::string ExpectedRewrite(std::string_view content, std::string_view key, std::string_view value) {
    std::string out;
    bool replaced = false;
    for (std::string_view line : SplitLines(content)) {
        const OracleKeyLine split = OracleSplit(line, key);
        if (!split.carries) {
            out += line;
            continue;
        }
        if (replaced) continue;
        replaced = true;
        std::string_view raw = CText(line).substr(0, split.keyEnd);
        if (!split.hasEqual && !raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
        out.append(raw).append("=").append(value).append("\n");
    }
    if (!replaced) {
        if (!content.empty() && content.back() != '\n') out += '\n';
        out.append(key).append("=").append(value).append("\n");
    }
    return out;
}

bool ReadsBack(std::string_view key, std::string_view value) {
    return !key.empty() && key[0] != ';' && key[0] != '#' && key.find('=') == std::string_view::npos &&
           OracleTrim(key) == key && !value.empty() && OracleTrim(value) == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir scratch;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t keyCut = input.find('\n');
    if (keyCut == std::string_view::npos) return 0;
    const size_t valueCut = input.find('\n', keyCut + 1);
    if (valueCut == std::string_view::npos) return 0;
    const std::string key(CText(input.substr(0, keyCut)));
    const std::string value(CText(input.substr(keyCut + 1, valueCut - keyCut - 1)));
    const std::string_view content = input.substr(valueCut + 1);

    const std::string path = scratch.Path("conf");
    WriteFile(path, content);
    if (VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr) != 1) abort();
    if (ReadFile(path) != ExpectedRewrite(content, key, value)) abort();

    if (ReadsBack(key, value)) {
        std::string got(value.size() + 1, 'X');
        const int n = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), got.data(), static_cast<int>(got.size()), 0);
        if (n != static_cast<int>(value.size()) + 1 || got.compare(0, value.size(), value) != 0) abort();
    }

    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.dir())) {
        (void)entry;
        ++entries;
    }
    if (entries != 1) abort();
    return 0;
}
