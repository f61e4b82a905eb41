// The files of a patch that the recovery copy takes over as they are.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/system/system.h"

KEST_LOG_TAG("lib/system/system_patch_file_get");

namespace {
// Archives unpacked elsewhere, the checksum list (rebuilt for the copy) and
// signatures that only the installation reads.
constexpr std::string_view kNotSystemFiles[] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestrova.sig", "RedBoot.msys",
};

bool IsSystemFileName(std::string_view name) {
    for (std::string_view excluded : kNotSystemFiles) {
        if (name == excluded) return false;
    }
    return true;
}
}  // namespace

int SystemPatchFileGet(const char* dir, char (*names)[kSystemPatchNameSize], size_t tableSize, int* count) {
    if (dir == nullptr || names == nullptr || count == nullptr) {
        KLOG(LOG_ERR, "%s:%d parameter cannot be NULL");
        return -1;
    }
    *count = 0;
    UniqueDir entries(opendir(dir));
    if (!entries) {
        KLOG(LOG_ERR, "%s:%d failed to open %s directory", dir);
        return -5;
    }
    const size_t capacity = tableSize / kSystemPatchNameSize;
    size_t filled = 0;
    while (const dirent* entry = readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        if (!IsSystemFileName(name)) continue;
        struct stat st {};
        // A link in the package is not one of its files: it could name any file of the system.
        if (fstatat(dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A cut name would copy a file that does not exist: refuse it like a full table.
        if (filled == capacity || name.size() >= kSystemPatchNameSize) {
            KLOG(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]");
            return -7;
        }
        memcpy(names[filled], name.data(), name.size() + 1);
        *count = static_cast<int>(++filled);
    }
    return 0;
}
