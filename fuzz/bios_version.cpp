// Input: the BIOS version text the kernel shows. Read as the updater reads it
// (one line, at most 15 characters), the version is -1 or 0 to 100, and a
// line of three characters or fewer never yields a version.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "updater/flash/bios_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[16] = {};
    for (size_t i = 0; i < size && i < sizeof line - 1; ++i) {
        line[i] = static_cast<char>(data[i]);
        if (line[i] == '\n') break;
    }
    const int version = ParseBiosVersion(line);
    if (version < -1 || version > 100) abort();
    if (version >= 0 && strlen(line) <= 3) abort();
    return 0;
}
