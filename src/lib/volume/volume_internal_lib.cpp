// Volume records built from volume table rows and the mount table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

// Turns volume table rows into a linked list of VolumeInfo records, and frees such lists.
// VolumeInfoListFromRows reads each row's mount path for its number and kind, and asks FSInfoGet
// for space and file system type. It builds the records in a private list and, only on success,
// appends that list after whatever the caller's list already holds. LocationFilter is the row
// filter handed to VolumeTableEnum together with a pointer to an int location mask.
KEST_LOG_TAG("volume_internal_lib");

namespace {

// Volume records keep 31 characters of a path; longer ones are cut on purpose.
void CopyCut(char (&dst)[32], const char* src) {
    // strnlen stops at 31, which leaves room for the terminator: a 40-character path keeps its
    // first 31 characters.
    const size_t n = strnlen(src, sizeof(dst) - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int LocationFilter(const VolumeTableRow* row, void* user) {
    if (row == nullptr || user == nullptr) return VOLUME_FILTER_ABANDON;
    // A row is kept when any of its location bits is in the mask; a null row or a null mask
    // abandons the whole enumeration.
    const int mask = *static_cast<const int*>(user);
    return (row->location & mask) != 0 ? VOLUME_FILTER_KEEP : VOLUME_FILTER_DROP;
}

int VolumeInfoListFromRows(VolumeInfo** list, const VolumeTableRow* rows, int stopAfterFirst, int keepBricks) {
    if (list == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad parameters");
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    VolumeInfoListPtr fresh;
    for (const VolumeTableRow* row = rows; row != nullptr; row = row->next) {
        VolumeInfoListPtr info(static_cast<VolumeInfo*>(calloc(1, sizeof(VolumeInfo))));
        if (!info) {
            KLOG(LOG_ERR, "%s:%d Fail to allocate. errno=%m");
            VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // Only local rows are checked for bricks, and only when keepBricks is 0; a check that
        // fails with -1 keeps the row.
        if ((row->location & kVolumeLocLocal) != 0 && keepBricks == 0 &&
            VolumeIsUsedByGlusterfs(row->mountPath) == 1) {
            continue;
        }
        VolumePathInfo path{};
        // One path outside the volume path scheme fails the whole call, and none of the records
        // built so far reach the caller's list.
        if (VolumePathParse(row->mountPath, &path) != 1) {
            KLOG(LOG_ERR, "%s:%d Failed to parse volume path: %s", row->mountPath);
            return -1;
        }
        FS_INFO* raw = nullptr;
        const int mounted = FSInfoGet(row->mountPath, &raw);
        FSInfoPtr fs(raw);
        // A failed file system query is only logged; the record is still added, as unmounted.
        if (mounted < 0) KLOG(LOG_ERR, "%s:%d Failed to get file system information: %s", row->mountPath);

        info->number = path.number;
        info->kind = path.kind;
        info->container = row->container;
        CopyCut(info->devPath, row->devPath);
        CopyCut(info->mountPath, row->mountPath);
        if (mounted == 1 && fs) {
            info->mounted = 1;
            info->availBytes = fs->availBytes;
            info->totalBytes = fs->totalBytes;
            info->fsType = fs->fsType;
            // Writable only when mounted and neither crashed nor read-only; unmounted records keep
            // writable, mounted and the sizes at 0 from calloc.
            info->writable = row->status == VOLUME_STATUS_CRASHED || fs->state == FS_STATE_READONLY ? 0 : 1;
        } else {
            info->fsType = -1;
        }
        // Prepending reverses table order: rows A, B, C end up as C, B, A.
        info->next = fresh.release();
        fresh.reset(info.release());
        // Only rows that produced a record count, so skipped brick rows do not end the loop.
        if (stopAfterFirst != 0) break;
    }
    // Walking to the tail lets a second call add records after those of a first, as with local
    // volumes followed by external ones.
    VolumeInfo** tail = list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = fresh.release();
    return 0;
}

void VolumeInfoListFree(VolumeInfo* list) {
    while (list != nullptr) {
        VolumeInfo* next = list->next;
        free(list);
        list = next;
    }
}
