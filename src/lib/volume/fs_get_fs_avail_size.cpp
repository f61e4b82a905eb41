// Space left for ordinary users on the file system holding a path.
#include <sys/statfs.h>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("fs_get_fs_avail_size");

uint64_t FSGetFSAvailSize(const char* path) {
    if (path == nullptr) {
        KLOG(LOG_ERR, "%s(%d)bad parameter");
        return 0;
    }
    struct statfs st {};
    if (statfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
