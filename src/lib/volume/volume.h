// Data volumes and mounted file systems: the storage layer's volume table,
// volume records built from it, the appliance's volume path scheme, file-system
// information from the mount table, the GlusterFS brick probe and directory
// path creation.
//
// Every list and record handed out here belongs to the caller, who frees it
// with the matching free function (or holds it in one of the scopes at the end).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "lib/list/list.h"

inline constexpr const char kVolumeTablePath[] = "/run/keststorage/volumetab";
inline constexpr const char kMountTablePath[] = "/proc/mounts";
inline constexpr const char kGlusterConfPath[] = "/var/packages/GlusterfsMgmt/etc/kestgluster.conf";

// Locations of a volume table row. They are bits: callers select with a mask.
enum : int {
    VOLUME_LOC_INTERNAL = 1,
    VOLUME_LOC_EUNIT = 2,
    VOLUME_LOC_USB = 4,
    VOLUME_LOC_ESATA = 8,
};
inline constexpr int kVolumeLocLocal = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;
inline constexpr int kVolumeLocExternal = VOLUME_LOC_USB | VOLUME_LOC_ESATA;

enum : int { VOLUME_STATUS_NORMAL = 1, VOLUME_STATUS_CRASHED = 2 };
enum : int { VOLUME_TASK_NONE = 1, VOLUME_TASK_BUILDING = 2 };
enum : int {
    VOLUME_CNR_CROSS = 1,
    VOLUME_CNR_INTERNAL = 2,
    VOLUME_CNR_EUNIT = 4,
    VOLUME_CNR_OTHER = 8,
};

// Kinds of volume path, bits as well.
enum : int {
    VOLUME_KIND_INTERNAL = 1,
    VOLUME_KIND_X = 2,
    VOLUME_KIND_USB = 4,
    VOLUME_KIND_SATA = 8,
    VOLUME_KIND_GLUSTER = 64,
};

// ---------------------------------------------------------------- volume table

struct VolumeTableRow {
    char devPath[128];
    char mountPath[128];
    int status;     // VOLUME_STATUS_*
    int task;       // VOLUME_TASK_*
    int container;  // VOLUME_CNR_*
    int location;   // VOLUME_LOC_*
    VolumeTableRow* next;
};

// What a filter answers for a row.
enum : int {
    VOLUME_FILTER_KEEP = 0,
    VOLUME_FILTER_DROP = 1,
    VOLUME_FILTER_KEEP_STOP = 2,
    VOLUME_FILTER_ABANDON = 3,
};
using VolumeTableFilter = int (*)(const VolumeTableRow* row, void* user);

// Parses one line of the volume table into *row (next left null). 0 when the
// line is a valid row, -1 when it is to be skipped (logged; an invalid location
// also sets VLIB_ERR_VOLUME_TABLE).
int VolumeTableRowParse(const char* line, VolumeTableRow* row);

// Reads the volume table into *rows, asking `filter` (null keeps every row)
// about each valid row. The list comes out in reverse table order. 0 (an
// absent table gives an empty list) or -1.
int VolumeTableEnum(VolumeTableRow** rows, VolumeTableFilter filter, void* user);
void VolumeTableRowsFree(VolumeTableRow* rows);

// Keeps a row exactly when its location is in the mask *(const int*)user.
int LocationFilter(const VolumeTableRow* row, void* user);

// ----------------------------------------------------------------- volume info

struct VolumeInfo {
    int number;     // from the mount point, 0 when it has none
    int kind;       // VOLUME_KIND_*
    int container;  // VOLUME_CNR_* of the row
    int fsType;     // FS_TYPE_*, -1 when not mounted
    char devPath[32];
    int mounted;
    char mountPath[32];
    uint64_t availBytes;  // available to unprivileged users
    uint64_t totalBytes;
    int writable;  // mounted, not crashed and not read-only
    VolumeInfo* next;
};

// Builds a record per row (stopping after the first with `stopAfterFirst`)
// and appends them, in table order, to *list. Internal and expansion-unit
// volumes holding GlusterFS bricks are left out unless `keepBricks`. 0 or -1;
// on failure *list is as it was.
int VolumeInfoListFromRows(VolumeInfo** list, const VolumeTableRow* rows, int stopAfterFirst, int keepBricks);

// Internal and expansion-unit volumes, sorted by number. Null when there are
// none or on failure (the last-error record is 0 after success).
VolumeInfo* VolumeMountVolInfoEnum(int stopAfterFirst, int keepBricks);

// Volumes of the location mask (0 means internal): internal and expansion-unit
// sorted by number first, then USB and eSATA in table order.
VolumeInfo* VolumeMountVolAllEnum(int stopAfterFirst, int locationMask, int keepBricks);
void VolumeInfoListFree(VolumeInfo* list);

// ------------------------------------------------------------------ volume paths

struct VolumePathInfo {
    int number;
    int kind;  // VOLUME_KIND_*
};

// 1 with number and kind when `mountPath` is a volume path, 0 when it is not,
// -1 for a missing argument.
int VolumePathParse(const char* mountPath, VolumePathInfo* info);

struct VolumeRoot {
    char path[128];
    int kind;  // VOLUME_KIND_*
};

// The root of the volume (or share, snapshot) that `path` lies on. 0 or -1.
int VolumeRootGet(const char* path, VolumeRoot* root);

// ---------------------------------------------------- file-system information

enum : int {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT = 1,  // ext2, ext3, tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_KESTHBKPVFS = 20,
};

enum : int { FS_STATE_NORMAL = 1, FS_STATE_READONLY = 2 };

struct FS_INFO {
    char mountPath[256];
    char device[256];
    uint64_t availBytes;
    uint64_t totalBytes;
    int state;   // FS_STATE_*
    int fsType;  // FS_TYPE_*
    uint64_t freeInodes;
    uint64_t totalInodes;
};

// Type code of a mount from its mount-table type word and its statfs magic
// number; -1 when neither is known.
int FSTypeClassify(const char* typeWord, uint64_t magic);
// FS_STATE_READONLY when mount options begin with "ro" or mention "corrupt".
int FSStateFromOptions(const char* options);

// Fills (*result)[i] for each mount point of `mountPaths` that is mounted.
// The array has one slot per list item and belongs to the caller, as do the
// records (FSInfoArrayFree). Returns the number of filled slots, or -1.
int FSInfoGetAll(const SzList* mountPaths, FS_INFO*** result);
void FSInfoArrayFree(FS_INFO** array, int slots);

// 1 with *info (the caller's), 0 when `mountPath` is not mounted, -1 on failure.
int FSInfoGet(const char* mountPath, FS_INFO** info);
void FSInfoFree(FS_INFO* info);

// Bytes available to unprivileged users on the file system holding `path`, 0
// when that cannot be read.
uint64_t FSGetFSAvailSize(const char* path);

enum : int { FS_PATH_RW = 1, FS_PATH_RO = 2 };
struct FSPathFilter {
    const char* prefix;  // null: any mount point
    int mode;            // FS_PATH_* mask, 0: any
};

// Appends the mount points of the mount table that pass `filter` (null: all)
// to *list, in mount-table order, duplicates included. 0 or -1.
int FSPathEnum(const FSPathFilter* filter, SzList** list);

// --------------------------------------------------------------------- GlusterFS

// Reads `key` of the GlusterFS configuration: the value length with NUL as the
// key-value reader gives it, 0 when there is no configuration, -1 without key.
int GlusterConfValueGet(const char* key, char* buf, int size);
// The node's role 1..15, 0 for none or out of range, or the reader's failure.
int GlusterNodeRoleGet();
// 1 when this node has joined the cluster as a storage node, 0 when not, <0 on failure.
int GlusterIsStorageNode();
// 1 when the volume holding `path` holds GlusterFS bricks, 0 when not, -1 on failure.
int VolumeIsUsedByGlusterfs(const char* path);

// ------------------------------------------------------------------- directories

// Creates every missing directory of `path`. uid, gid and mode are -1 when not
// given; a given mode is applied exactly (the umask is bypassed for the call).
// With `replace`, a non-directory in the way is removed. *end (when given)
// points into `path` at the end of the component where the walk stopped, the
// path's end on success. 0 or -1 (errno and the last-error record set).
int KESTFSMkdirP(const char* path, const char** end, int replace, int uid, int gid, int mode);

// ------------------------------------------------------------------------ scopes

struct VolumeTableRowsDeleter {
    void operator()(VolumeTableRow* rows) const { VolumeTableRowsFree(rows); }
};
using VolumeTableRowsPtr = std::unique_ptr<VolumeTableRow, VolumeTableRowsDeleter>;

struct VolumeInfoListDeleter {
    void operator()(VolumeInfo* list) const { VolumeInfoListFree(list); }
};
using VolumeInfoListPtr = std::unique_ptr<VolumeInfo, VolumeInfoListDeleter>;

struct FSInfoDeleter {
    void operator()(FS_INFO* info) const { FSInfoFree(info); }
};
using FSInfoPtr = std::unique_ptr<FS_INFO, FSInfoDeleter>;

// Holds the array of FSInfoGetAll with its records.
class FSInfoArrayScope {
public:
    FSInfoArrayScope() = default;
    FSInfoArrayScope(const FSInfoArrayScope&) = delete;
    FSInfoArrayScope& operator=(const FSInfoArrayScope&) = delete;
    ~FSInfoArrayScope() { FSInfoArrayFree(array_, slots_); }

    // Out-argument for FSInfoGetAll; `slots` is the item count of its list.
    FS_INFO*** out(int slots) {
        FSInfoArrayFree(array_, slots_);
        array_ = nullptr;
        slots_ = slots;
        return &array_;
    }
    FS_INFO** get() const { return array_; }
    FS_INFO* operator[](int i) const { return array_[i]; }

private:
    FS_INFO** array_ = nullptr;
    int slots_ = 0;
};
