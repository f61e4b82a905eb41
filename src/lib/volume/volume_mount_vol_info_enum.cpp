// Internal and expansion-unit volumes, the ones the system itself lives on.
#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("volume_mount_vol_info_enum");

namespace {

// Stable insertion sort by volume number; the lists are a handful of volumes.
VolumeInfo* SortByNumber(VolumeInfo* list) {
    VolumeInfo* sorted = nullptr;
    while (list != nullptr) {
        VolumeInfo* node = list;
        list = list->next;
        VolumeInfo** at = &sorted;
        while (*at != nullptr && (*at)->number <= node->number) at = &(*at)->next;
        node->next = *at;
        *at = node;
    }
    return sorted;
}

}  // namespace

VolumeInfo* VolumeMountVolInfoEnum(int stopAfterFirst, int keepBricks) {
    int mask = kVolumeLocLocal;
    VolumeTableRow* rawRows = nullptr;
    if (VolumeTableEnum(&rawRows, LocationFilter, &mask) != 0) {
        KLOG(LOG_ERR, "%s:%d Fail to enum volume table");
        VLIB_ERR_SET(VLIB_ERR_VOLUME_TABLE);
        return nullptr;
    }
    VolumeTableRowsPtr rows(rawRows);

    VolumeInfo* list = nullptr;
    if (VolumeInfoListFromRows(&list, rows.get(), stopAfterFirst, keepBricks) != 0) {
        KLOG(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list");
        VLIB_ERR_SET(VLIB_ERR_VOLUME_INFO);
        return nullptr;
    }
    list = SortByNumber(list);
    VLIB_ERR_SET(0);
    return list;
}
