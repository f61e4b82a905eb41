// Input: the key, "\n", then the file content. The reader's answer is held
// against a plain second reading of the grammar, and the length query, the
// too-small buffer and the check must agree with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "key_value_support.h"
#include "lib/errors/errors.h"
#include "lib/file/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir scratch;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The key is everything before the first newline, cut at its first NUL as a C string would be;
    // input with no newline is skipped.
    const size_t cut = input.find('\n');
    if (cut == std::string_view::npos) return 0;
    const std::string key(CText(input.substr(0, cut)));
    const std::string_view content = input.substr(cut + 1);
    const std::string path = scratch.Path("conf");
    WriteFile(path, content);

    const std::optional<std::string> expected = OracleGet(content, key);
    // A null buffer with size 0 asks for the length: the value length plus one for the terminator,
    // or 0 with VLIB_ERR_KEY_NOT_FOUND when no value is found.
    const int length = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, 0);
    if (!expected) {
        if (length != 0 || VLIBCErrGet() != VLIB_ERR_KEY_NOT_FOUND) abort();
        if (VLIBCFileCheckKeyValue(path.c_str(), key.c_str(), "", 7) != 7) abort();
        return 0;
    }
    if (length != static_cast<int>(expected->size()) + 1) abort();

    // The buffer is one byte longer than the declared size and filled with 'X', so any write past
    // `length` shows up in the last byte.
    std::string buffer(static_cast<size_t>(length) + 1, 'X');
    if (VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), length, 0) != length) abort();
    // The comparison covers size + 1 bytes, so the terminating NUL is checked as well.
    if (buffer.compare(0, expected->size() + 1, expected->c_str(), expected->size() + 1) != 0) abort();
    if (buffer[static_cast<size_t>(length)] != 'X') abort();

    // A buffer one byte short must fail with -1 and VLIB_ERR_BUFFER_TOO_SMALL and leave every 'Y'
    // untouched, so no partial copy happens.
    std::string small(static_cast<size_t>(length), 'Y');
    if (VLIBCFileGetKeyValue(path.c_str(), key.c_str(), small.data(), length - 1, 0) != -1) abort();
    if (VLIBCErrGet() != VLIB_ERR_BUFFER_TOO_SMALL || small != std::string(static_cast<size_t>(length), 'Y')) abort();

    const int check = VLIBCFileCheckKeyValue(path.c_str(), key.c_str(), expected->c_str(), 7);
    // Checking the value against itself succeeds only up to a length of 512 (a value of 511
    // characters); a 600-character value gives length 601 and must give 0.
    if (check != (length <= 512 ? 1 : 0)) abort();
    return 0;
}
