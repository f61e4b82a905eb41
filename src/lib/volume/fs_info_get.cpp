// File-system information of mount points, from the mount table and statfs.
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/volume/mount_table.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("fs_info_get");

namespace {

// Exact words only. Any other word falls back to the magic number in FSTypeClassify.
int TypeFromWord(std::string_view word) {
    if (word == "ext4") return FS_TYPE_EXT4;
    if (word == "fuseblk.ntfs" || word == "fuse.ntfs") return FS_TYPE_NTFS;
    if (word == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
    if (word == "fuse.gvfsd-fuse") return FS_TYPE_GVFS;
    if (word == "fuse.kesthbkpvfs") return FS_TYPE_KESTHBKPVFS;
    return -1;
}

// Several magic numbers share a code: two give FS_TYPE_EXT and two give FS_TYPE_CIFS.
int TypeFromMagic(uint64_t magic) {
    switch (magic) {
        case 0x4D44: return FS_TYPE_FAT;
        case 0xEF53: return FS_TYPE_EXT;
        case 0x01021994: return FS_TYPE_EXT;  // tmpfs
        case 0x9123683E: return FS_TYPE_BTRFS;
        case 0x5346544E: return FS_TYPE_NTFS;
        case 0xFE534D42: return FS_TYPE_CIFS;  // SMB2
        case 0xFF534D42: return FS_TYPE_CIFS;
        case 0x482B: return FS_TYPE_HFSPLUS;
        case 0x9660: return FS_TYPE_ISO9660;
        case 0x15013346: return FS_TYPE_UDF;
        case 0x24051905: return FS_TYPE_UBIFS;
        case 0x61756673: return FS_TYPE_AUFS;
        case 0x6969: return FS_TYPE_NFS;
        case 0x2011BAB0: return FS_TYPE_EXFAT;
        default: return -1;
    }
}

// The first empty slot, from `start` on and wrapping around, whose mount
// point is `dir`; -1 when there is none.
int FindSlot(const SzList* list, FS_INFO** slots, int count, int start, const char* dir) {
    // The search wraps around: with count 3 and start 2 it tries slots 2, 0, 1. Only empty slots
    // match, so a path listed twice is filled by two successive mount entries.
    for (int k = 0; k < count; ++k) {
        const int i = (start + k) % count;
        if (slots[i] != nullptr) continue;
        const char* item = VLIBCSzListGet(list, i);
        if (item != nullptr && strcmp(item, dir) == 0) return i;
    }
    return -1;
}

}  // namespace

int FSTypeClassify(const char* typeWord, uint64_t magic) {
    const int byWord = typeWord != nullptr ? TypeFromWord(typeWord) : -1;
    // statfs reports the magic in a signed long on some builds: compare its 32 bits.
    return byWord >= 0 ? byWord : TypeFromMagic(magic & 0xFFFFFFFFu);
}

int FSStateFromOptions(const char* options) {
    if (options == nullptr) return FS_STATE_NORMAL;
    // "ro,relatime" gives read-only, as does any option string containing "corrupt". "rw,..."
    // stays normal.
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr ? FS_STATE_READONLY
                                                                                   : FS_STATE_NORMAL;
}

int FSInfoGetAll(const SzList* mountPaths, FS_INFO*** result) {
    if (mountPaths == nullptr || result == nullptr) {
        KLOG(LOG_ERR, "%s:%d null input found in FSInfoGetAll()");
        if (result != nullptr) *result = nullptr;
        return -1;
    }
    *result = nullptr;
    MountTable table;
    if (!table) {
        KLOG(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = mountPaths->count;
    // At least one pointer is allocated, so an empty list still yields an array the caller frees.
    // calloc leaves every slot null until it is filled.
    auto** slots = static_cast<FS_INFO**>(calloc(count > 0 ? count : 1, sizeof(FS_INFO*)));
    if (slots == nullptr) {
        KLOG(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array");
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int filled = 0;
    int start = 0;
    while (const mntent* e = table.Next()) {
        // With an empty list every entry is skipped, and the result is the empty array with 0
        // filled.
        if (IsAufs(e) || count == 0) continue;
        const int slot = FindSlot(mountPaths, slots, count, start, e->mnt_dir);
        if (slot < 0) continue;
        // The next search begins after this slot, so mounts in table order fill duplicate list
        // items in list order.
        start = (slot + 1) % count;

        FSInfoPtr info(static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO))));
        if (!info) {
            KLOG(LOG_ERR, "%s:%d Failed to calloc for %s", e->mnt_dir);
            VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            FSInfoArrayFree(slots, count);
            return -1;
        }
        // The slot's list item equals mnt_dir. snprintf cuts it to 255 characters.
        snprintf(info->mountPath, sizeof(info->mountPath), "%s", VLIBCSzListGet(mountPaths, slot));
        snprintf(info->device, sizeof(info->device), "%s", e->mnt_fsname);
        info->state = FSStateFromOptions(e->mnt_opts);

        struct statfs st {};
        // On a statfs failure or an unknown type, `info` frees the record. The slot stays empty
        // for a later entry with the same mount point.
        if (statfs(e->mnt_dir, &st) != 0) {
            KLOG(LOG_ERR, "%s:%d Failed to statfs %s", e->mnt_dir);
            continue;
        }
        const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
        // Sizes are block size times block counts, for example 4096 × 1000 = 4096000 bytes,
        // computed in 64 bits.
        info->availBytes = blockSize * st.f_bavail;
        info->totalBytes = blockSize * st.f_blocks;
        info->freeInodes = st.f_ffree;
        info->totalInodes = st.f_files;
        info->fsType = FSTypeClassify(e->mnt_type, static_cast<uint64_t>(st.f_type));
        if (info->fsType < 0) continue;
        slots[slot] = info.release();
        ++filled;
    }
    *result = slots;
    // The number of filled slots. Unfilled slots stay null, and the array always has `count` slots
    // (at least one).
    return filled;
}

// `slots` must be the item count given to FSInfoGetAll. Null entries are skipped by free.
void FSInfoArrayFree(FS_INFO** array, int slots) {
    if (array == nullptr) return;
    for (int i = 0; i < slots; ++i) free(array[i]);
    free(array);
}

int FSInfoGet(const char* mountPath, FS_INFO** info) {
    if (mountPath == nullptr || info == nullptr) {
        KLOG(LOG_ERR, "%s:%d bad parameter");
        return -1;
    }
    *info = nullptr;
    SzListScope list(1024);
    if (!list || VLIBCSzListPush(list.addr(), mountPath) < 0) return -1;

    FS_INFO** slots = nullptr;
    const int found = FSInfoGetAll(list.get(), &slots);
    // The array is null only when FSInfoGetAll failed, so `found` is -1 here.
    if (slots == nullptr) {
        KLOG(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL");
        return found;
    }
    *info = slots[0];
    free(slots);
    return found;
}

void FSInfoFree(FS_INFO* info) { free(info); }
