// Volume paths and paths on volumes, as callers pass them from configuration
// and user input.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/volume/volume.h"

namespace {
// Paths off the scheme are logged; keep the fuzzer off the system log.
const int kQuiet = (setlogmask(LOG_MASK(LOG_EMERG)), 0);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    const std::string path(reinterpret_cast<const char*>(data), size);

    VolumePathInfo info{};
    const int parsed = VolumePathParse(path.c_str(), &info);
    if (parsed != 0 && parsed != 1) abort();
    if (parsed == 1 && (info.number < 0 || (info.kind != 1 && info.kind != 2 && info.kind != 4 && info.kind != 8 &&
                                            info.kind != 64))) {
        abort();
    }

    VolumeRoot root;
    memset(&root, 0xA5, sizeof(root));
    const int found = VolumeRootGet(path.c_str(), &root);
    if (found == -1) return 0;
    if (found != 0 || strnlen(root.path, sizeof(root.path)) == sizeof(root.path) ||
        strncmp(root.path, "/volume", 7) != 0) {
        abort();
    }
    if (root.kind != 1 && root.kind != 2 && root.kind != 4 && root.kind != 8 && root.kind != 64) abort();
    return 0;
}
