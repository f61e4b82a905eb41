// Whether a volume holds GlusterFS bricks, which keeps it out of the volumes
// the system may use for itself.
#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/system/system.h"
#include "lib/volume/volume.h"

// Gives 1 when the root of a path's volume holds "@brick" entries on a GlusterFS storage node, 0
// when it does not, and a negative value on failure.
KEST_LOG_TAG("volume_is_used_by_glusterfs");

int VolumeIsUsedByGlusterfs(const char* path) {
    if (path == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad Parameter.");
        return -1;
    }
    const int storage = GlusterIsStorageNode();
    if (storage < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to check storage node of glusterservice.");
        return storage;
    }
    // On a node that is not a storage node, no volume can hold bricks.
    if (storage == 0) return 0;

    VolumeRoot root{};
    if (VolumeRootGet(path, &root) != 0) return -1;
    // Only internal volumes are searched, plus X volumes when dual-head support reports 1; every
    // other kind gives 0.
    if (root.kind != VOLUME_KIND_INTERNAL && !(root.kind == VOLUME_KIND_X && VLIBCConfSupportDualHead() == 1)) {
        return 0;
    }

    SzListScope bricks(512);
    if (!bricks) {
        KLOG(LOG_ERR, "%s:%d Failed to alloc list.");
        return -1;
    }
    const int found = VLIBCFileEnumDir(root.path, "@brick", bricks.addr(), 0);
    if (found < 0) return found;
    // Any positive count of matching entries becomes 1.
    return found > 0 ? 1 : 0;
}
