// Mount points of the mount table, by prefix and read-only/read-write mode.
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/volume/mount_table.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("fs_path_enum");

namespace {

bool Wanted(const mntent* e, const FSPathFilter* filter) {
    if (filter == nullptr) return true;
    // This is a plain string prefix: "/volume1" also takes "/volume10".
    if (filter->prefix != nullptr && strncmp(e->mnt_dir, filter->prefix, strlen(filter->prefix)) != 0) return false;
    if (filter->mode == 0) return true;
    // Only options beginning with "ro" or "rw" can pass a non-zero mode. A mask with both bits
    // takes either.
    return (strncmp(e->mnt_opts, "ro", 2) == 0 && (filter->mode & FS_PATH_RO) != 0) ||
           (strncmp(e->mnt_opts, "rw", 2) == 0 && (filter->mode & FS_PATH_RW) != 0);
}

}  // namespace

int FSPathEnum(const FSPathFilter* filter, SzList** list) {
    // The list must already exist. VLIBCSzListPush is given the list's address.
    if (list == nullptr || *list == nullptr) {
        KLOG(LOG_DEBUG, "%s:%d bad parameter");
        return -1;
    }
    MountTable table;
    if (!table) {
        KLOG(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    while (const mntent* e = table.Next()) {
        if (IsAufs(e) || !Wanted(e, filter)) continue;
        if (VLIBCSzListPush(list, e->mnt_dir) < 0) return -1;
    }
    return 0;
}
