// Input: one byte choosing the output size (1-64), then the template and the
// value separated by the first NUL. The filled text must be the template with
// only its first "%s" replaced, cut to the output; nothing past the output is
// touched, and no other '%' is ever read as a conversion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "updater/checks/package_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t outSize = data[0] % 64 + 1;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string tmpl(rest.substr(0, nul));
    const std::string value(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    const std::string valueText(value.c_str());  // what a C string of it holds

    std::string expected = tmpl;
    if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, valueText);
    expected = expected.substr(0, outSize - 1);

    char out[64 + 16];
    memset(out, 'G', sizeof out);
    FillTemplate(tmpl.c_str(), valueText.c_str(), out, outSize);
    if (strlen(out) != expected.size() || expected != out) abort();
    for (size_t i = outSize; i < sizeof out; ++i) {
        if (out[i] != 'G') abort();
    }

    // The template doubles as a language: a folder name only, or refused.
    char path[128];
    const bool named = StringsFilePath("/patch", tmpl.c_str(), path, sizeof path);
    const bool plainFolder = !tmpl.empty() && tmpl != "." && tmpl != ".." && tmpl.find('/') == std::string::npos &&
                             tmpl.size() + sizeof "/patch/texts//strings" <= sizeof path;
    if (named != plainFolder) abort();
    if (named && std::string(path) != "/patch/texts/" + tmpl + "/strings") abort();
    return 0;
}
