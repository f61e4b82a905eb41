// Input: the content of a package's VERSION file. The record the reader fills
// (or the code it refuses with) is held against a plain second reading of the
// key-value grammar: every key read with its buffer limit, the build and
// version judged, and the four extract sizes taken as 64-bit numbers, -1 when
// out of range.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "key_value_support.h"
#include "updater/checks/version_info.h"

namespace {

// The value when it is there and fits `capacity` characters.
std::optional<std::string> Fitting(std::string_view content, const char* key, size_t capacity) {
    std::optional<std::string> value = OracleGet(content, key);
    if (value && value->size() > capacity) return std::nullopt;
    return value;
}

int64_t Size(const std::string& text) {
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? -1 : value;
}

template <size_t N>
bool Terminated(const char (&text)[N]) {
    return memchr(text, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir scratch;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    WriteFile(scratch.Path("VERSION"), content);

    PatchVersionInfo info{};
    int code = 0;
    const int ret = GetPatchVersionInfo(scratch.dir().c_str(), &info, &code);

    int expectedCode = 0;
    const auto unique = Fitting(content, "unique", 128);
    const auto major = Fitting(content, "majorversion", 4);
    const auto minor = Fitting(content, "minorversion", 4);
    const auto phase = Fitting(content, "buildphase", 16);
    const auto build = Fitting(content, "buildnumber", 8);
    const char* const kSizeKeys[] = {"extractsize", "packageextractsize", "indexdbextractsize",
                                     "kesthdpackimgextractsize"};
    std::optional<std::string> sizes[4];
    bool sizesRead = true;
    for (int i = 0; i < 4; ++i) {
        sizes[i] = Fitting(content, kSizeKeys[i], 127);
        sizesRead = sizesRead && sizes[i].has_value();
    }
    if (content.empty()) {
        expectedCode = 7;
    } else if (!unique) {
        expectedCode = 9;
    } else if (!major || !minor || !phase || !build || !sizesRead) {
        expectedCode = 7;
    } else {
        const int majorValue = static_cast<int>(strtol(major->c_str(), nullptr, 10));
        const int minorValue = static_cast<int>(strtol(minor->c_str(), nullptr, 10));
        const int buildValue = static_cast<int>(strtol(build->c_str(), nullptr, 10));
        if (buildValue == 0 || majorValue * 100 + minorValue % 100 <= 99) expectedCode = 7;
    }

    if (expectedCode != 0) {
        if (ret != -1 || code != expectedCode) abort();
        return 0;
    }
    if (ret != 0 || code != 0) abort();
    if (!Terminated(info.unique) || !Terminated(info.productVersion)) abort();
    if (*unique != info.unique) abort();
    const auto product = Fitting(content, "productversion", 32);
    if (product.value_or("") != info.productVersion) abort();
    const int64_t got[] = {info.extractSize, info.packageExtractSize, info.indexDbExtractSize,
                           info.hdPackImgExtractSize};
    for (int i = 0; i < 4; ++i) {
        if (got[i] != Size(*sizes[i])) abort();
    }
    return 0;
}
