// One line of the volume table, as the storage layer (or a damaged file) may write it.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/volume/volume.h"

namespace {
// Rejected lines are logged; keep the fuzzer off the system log.
const int kQuiet = (setlogmask(LOG_MASK(LOG_EMERG)), 0);

bool OneOf(int v, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (v == a) return true;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    const std::string line(reinterpret_cast<const char*>(data), size);
    VolumeTableRow row;
    memset(&row, 0xA5, sizeof(row));
    if (VolumeTableRowParse(line.c_str(), &row) != 0) return 0;
    if (strnlen(row.devPath, sizeof(row.devPath)) == sizeof(row.devPath) ||
        strnlen(row.mountPath, sizeof(row.mountPath)) == sizeof(row.mountPath) || row.devPath[0] == '\0' ||
        row.mountPath[0] == '\0' || row.next != nullptr || !OneOf(row.status, {1, 2}) || !OneOf(row.task, {1, 2}) ||
        !OneOf(row.location, {1, 2, 4, 8}) || !OneOf(row.container, {1, 2, 4, 8})) {
        abort();
    }
    return 0;
}
