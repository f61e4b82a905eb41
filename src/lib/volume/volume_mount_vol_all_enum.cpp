// Volumes of any location: the system's own first, then USB and eSATA disks.
#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

// Builds one list of volumes for a location mask. Local volumes come first, sorted by number
// through VolumeMountVolInfoEnum. External rows from the volume table are then appended after
// them. A mask of 0 means internal volumes only.
KEST_LOG_TAG("volume_mount_vol_all_enum");

VolumeInfo* VolumeMountVolAllEnum(int stopAfterFirst, int locationMask, int keepBricks) {
    const int mask = locationMask == 0 ? VOLUME_LOC_INTERNAL : locationMask;
    VolumeInfoListPtr list;
    if ((mask & kVolumeLocLocal) != 0) list.reset(VolumeMountVolInfoEnum(stopAfterFirst, keepBricks));
    // With no external bits in the mask, the local list is the whole answer.
    if ((mask & kVolumeLocExternal) == 0) return list.release();

    int external = mask & kVolumeLocExternal;
    VolumeTableRow* rawRows = nullptr;
    // If the table cannot be read, the local part alone is still returned.
    if (VolumeTableEnum(&rawRows, LocationFilter, &external) != 0) {
        KLOG(LOG_ERR, "%s:%d Fail to enum volume table");
        KLOG(LOG_ERR, "%s:%d Fail to enum external volume");
        return list.release();
    }
    VolumeTableRowsPtr rows(rawRows);
    // Ownership moves into raw so the external records are appended after the local ones; on
    // failure raw still holds the local list unchanged.
    VolumeInfo* raw = list.release();
    if (VolumeInfoListFromRows(&raw, rows.get(), stopAfterFirst, 0) != 0) {
        KLOG(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list");
        KLOG(LOG_ERR, "%s:%d Fail to enum external volume");
    }
    return raw;
}
