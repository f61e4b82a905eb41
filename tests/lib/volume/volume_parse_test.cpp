// Parsing that needs no mounts: volume table rows, volume paths, volume roots,
// and the classification of mount-table entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

namespace {

// Resets the library's last-error record, so a later VLIBCErrGet sees only what the next call
// sets.
void ClearLastError() { VLIBCErrSet(0, nullptr, 0); }

// A row has six fields split by blanks, tabs or runs of them: device, mount path, then status,
// task, location and container words mapped to numbers. Matches are exact and case-sensitive.
// Status gives 2 only for "crashed" and task 2 only for "building"; the other words here give 1.
// Locations internal, eunit, usb and esata give 1, 2, 4 and 8. Containers cross, internal and
// eunit give 1, 2 and 4, while "cnr-internal\r" matches none and gives 8.
TEST(VolumeTableRowParse, MapsTheSixFields) {
    struct Case {
        const char* line;
        const char* dev;
        const char* mount;
        int status, task, location, container;
    };
    const Case kCases[] = {
        {"/dev/md2 /volume1 normal none loc-internal cnr-internal\n", "/dev/md2", "/volume1", 1, 1, 1, 2},
        {"/dev/sdq1 /volumeUSB1/usbshare crashed building loc-usb cnr-cross", "/dev/sdq1", "/volumeUSB1/usbshare", 2, 2,
         4, 1},
        {"\t/dev/md3  /volume3\tdegraded   none loc-eunit cnr-eunit \n", "/dev/md3", "/volume3", 1, 1, 2, 4},
        {"/dev/sds1 /volumeSATA1/satashare Crashed Building loc-esata cnr-internal\r\n", "/dev/sds1",
         "/volumeSATA1/satashare", 1, 1, 8, 8},  // words are case-sensitive; "\r" is part of the last field
    };
    for (const Case& c : kCases) {
        VolumeTableRow row{};
        // next points at the row itself, so the check below proves the parser sets it to nullptr.
        row.next = &row;
        ASSERT_EQ(VolumeTableRowParse(c.line, &row), 0) << c.line;
        EXPECT_STREQ(row.devPath, c.dev) << c.line;
        EXPECT_STREQ(row.mountPath, c.mount) << c.line;
        EXPECT_EQ(row.status, c.status) << c.line;
        EXPECT_EQ(row.task, c.task) << c.line;
        EXPECT_EQ(row.location, c.location) << c.line;
        EXPECT_EQ(row.container, c.container) << c.line;
        EXPECT_EQ(row.next, nullptr);
    }
}

// Wrong field counts fail without recording an error, and so do empty and blank lines. An unknown
// or wrongly cased location word fails and records VLIB_ERR_VOLUME_TABLE.
TEST(VolumeTableRowParse, RefusesWrongFieldCountsAndUnknownLocations) {
    struct Case {
        const char* line;
        int lastError;  // what the record holds afterwards
    };
    const Case kCases[] = {
        {"/dev/md2 /volume1 normal none loc-internal cnr-internal extra", 0},
        {"/dev/md2 /volume1 normal none loc-internal", 0},
        {"", 0},
        {" \t\n", 0},
        {"/dev/md9 /volume9 normal none loc-remote cnr-internal", VLIB_ERR_VOLUME_TABLE},
        {"/dev/md9 /volume9 normal none LOC-INTERNAL cnr-internal", VLIB_ERR_VOLUME_TABLE},
    };
    for (const Case& c : kCases) {
        ClearLastError();
        VolumeTableRow row{};
        EXPECT_EQ(VolumeTableRowParse(c.line, &row), -1) << c.line;
        EXPECT_EQ(VLIBCErrGet(), c.lastError) << c.line;
    }
}

// Over-long paths are cut to their first 127 characters, and the row still parses.
TEST(VolumeTableRowParse, CutsPathsTo127Characters) {
    const std::string dev = "/dev/" + std::string(200, 'd');
    const std::string mount = "/volume1/" + std::string(200, 'm');
    const std::string line = dev + " " + mount + " normal none loc-internal cnr-internal";
    VolumeTableRow row{};
    ASSERT_EQ(VolumeTableRowParse(line.c_str(), &row), 0);
    EXPECT_EQ(std::string(row.devPath), dev.substr(0, 127));
    EXPECT_EQ(std::string(row.mountPath), mount.substr(0, 127));
}

// Returns 1 and fills number and kind for a volume path, 0 for anything else. Digits must end the
// component. "/volume1a" fails, but "/volumeUSBdisk" gives number 0, as does bare "/volume". A
// number too large for an int fails too.
TEST(VolumePathParse, KindsAndNumbers) {
    struct Case {
        const char* path;
        int ret, number, kind;
    };
    const Case kCases[] = {
        {"/volume1", 1, 1, VOLUME_KIND_INTERNAL},
        {"/volume12/data", 1, 12, VOLUME_KIND_INTERNAL},
        {"/volume", 1, 0, VOLUME_KIND_INTERNAL},
        {"/volume1/", 1, 1, VOLUME_KIND_INTERNAL},
        {"/volume1a", 0, 0, 0},
        {"/volume-1", 0, 0, 0},
        {"/volumeX3", 1, 3, VOLUME_KIND_X},
        {"/volumeXa", 0, 0, 0},  // the /volumeX prefix decides; no fall-back to /volume
        {"/volumeUSB1/usbshare", 1, 1, VOLUME_KIND_USB},
        {"/volumeUSBdisk", 1, 0, VOLUME_KIND_USB},
        {"/volumeSATA2/satashare", 1, 2, VOLUME_KIND_SATA},
        {"/volumeGluster7", 1, 7, VOLUME_KIND_GLUSTER},
        {"/home/x", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"/volume99999999999", 0, 0, 0},  // no int holds it
    };
    for (const Case& c : kCases) {
        // Starts both fields at -7 so one left unwritten would show; they are read only on a
        // return of 1.
        VolumePathInfo info{-7, -7};
        EXPECT_EQ(VolumePathParse(c.path, &info), c.ret) << c.path;
        if (c.ret != 1) continue;
        EXPECT_EQ(info.number, c.number) << c.path;
        EXPECT_EQ(info.kind, c.kind) << c.path;
    }
}

TEST(VolumePathParse, MissingArgumentsAreBadParameters) {
    VolumePathInfo info{};
    ClearLastError();
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    ClearLastError();
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

// One VolumeRootGet case; root and kind are compared only when ret is 0.
struct RootCase {
    std::string path;
    int ret;
    std::string root;
    int kind;
};

void ExpectRoots(const std::vector<RootCase>& cases) {
    for (const RootCase& c : cases) {
        VolumeRoot root{};
        // Starts kind at -7 so an unwritten kind cannot pass as a real one.
        root.kind = -7;
        EXPECT_EQ(VolumeRootGet(c.path.c_str(), &root), c.ret) << c.path;
        if (c.ret != 0) continue;
        EXPECT_EQ(std::string(root.path), c.root) << c.path;
        EXPECT_EQ(root.kind, c.kind) << c.path;
    }
}

// The root is rebuilt from the parsed number rather than copied, so "/volume01" gives "/volume1"
// and "/volume 2" gives "/volume2". A snapshot suffix is kept only with both numbers parsed;
// otherwise the plain volume form applies. USB and SATA roots keep their share component, the "-2"
// style suffix included.
TEST(VolumeRootGet, EachScanFormatInItsOrder) {
    ExpectRoots({
        {"/volume1.snap_3/share/a", 0, "/volume1.snap_3", VOLUME_KIND_INTERNAL},
        {"/volume1.snap_x/share", 0, "/volume1", VOLUME_KIND_INTERNAL},  // a snapshot needs both numbers
        {"/volume01/x", 0, "/volume1", VOLUME_KIND_INTERNAL},
        {"/volume1", 0, "/volume1", VOLUME_KIND_INTERNAL},
        {"/volume 2/x", 0, "/volume2", VOLUME_KIND_INTERNAL},  // numbers may have leading blanks and a sign
        {"/volume-3/x", 0, "/volume-3", VOLUME_KIND_INTERNAL},
        {"/volume4abc", 0, "/volume4", VOLUME_KIND_INTERNAL},  // what follows the number is ignored
        {"/volumeGluster2/brick", 0, "/volumeGluster2", VOLUME_KIND_GLUSTER},
        {"/volumeX3/y", 0, "/volumeX3", VOLUME_KIND_X},
        {"/volumeUSB2/usbshare1-2/x", 0, "/volumeUSB2/usbshare1-2", VOLUME_KIND_USB},
        {"/volumeUSB2/usbshare/x", 0, "/volumeUSB2/usbshare", VOLUME_KIND_USB},
        {"/volumeUSB2/usbshare1", 0, "/volumeUSB2/usbshare1", VOLUME_KIND_USB},
        {"/volumeUSB2/usbsharedisk/x", 0, "/volumeUSB2/usbsharedisk", VOLUME_KIND_USB},
        {"/volumeSATA1/satashare2-1/x", 0, "/volumeSATA1/satashare2-1", VOLUME_KIND_SATA},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOLUME_KIND_SATA},
        {"/volumeSATA/satashare3-4/z", 0, "/volumeSATA/satashare3-4", VOLUME_KIND_SATA},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOLUME_KIND_SATA},
        {"/volumeSATA/satashareX", 0, "/volumeSATA/satashare", VOLUME_KIND_SATA},
    });
}

// Each of these fails with -1. That includes bare "/volume", which VolumePathParse accepts, and a
// USB or SATA path whose second component is missing, empty or not a known share form.
TEST(VolumeRootGet, PathsOffAnyVolume) {
    ExpectRoots({
        {"/home/x", -1, "", 0},
        {"/volume", -1, "", 0},
        {"/volumeUSB2", -1, "", 0},
        {"/volumeUSB2/other/x", -1, "", 0},
        {"/volumeUSB2//usbshare", -1, "", 0},
        {"/volumeSATA1/satashareX/x", -1, "", 0},
        {"/volumeSATA1/satashare1/x", -1, "", 0},
        {"/volume99999999999/x", -1, "", 0},
        {"", -1, "", 0},
    });
}

// A second component of 4095 characters is accepted and its root cut to 127 characters; one
// character more is refused, and so is a SATA share component of 5000 extra characters.
TEST(VolumeRootGet, LongSecondComponentsAreCutOrRefused) {
    const std::string share = "usbshare" + std::string(4087, 'x');  // 4095 characters: fits the scan buffer
    ExpectRoots({
        {"/volumeUSB1/" + share + "/f", 0, ("/volumeUSB1/" + share).substr(0, 127), VOLUME_KIND_USB},
        {"/volumeUSB1/" + share + "x/f", -1, "", 0},
        {"/volumeUSB1/" + share + std::string(10000, 'y'), -1, "", 0},
        {"/volumeSATA1/satashare" + std::string(5000, 'z') + "/f", -1, "", 0},
    });
}

// A path off every volume fails with -1 but records no error, unlike a null argument.
TEST(VolumeRootGet, MissingArgumentsAreBadParameters) {
    VolumeRoot root{};
    ClearLastError();
    EXPECT_EQ(VolumeRootGet(nullptr, &root), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    ClearLastError();
    EXPECT_EQ(VolumeRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    ClearLastError();
    EXPECT_EQ(VolumeRootGet("/home", &root), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
}

// Maps a mount-table type word and a statfs magic to a code. The word decides whenever it is
// known, so "ext4" with a btrfs magic is still FS_TYPE_EXT4. tmpfs and ext2/ext3 share
// FS_TYPE_EXT, fuse types are told apart by their subtype word, and plain "fuse" and unknown types
// give -1.
TEST(FSTypeClassify, TypeWordFirstThenMagic) {
    struct Case {
        const char* word;
        uint64_t magic;
        int code;
    };
    constexpr uint64_t kFuseMagic = 0x65735546;
    const Case kCases[] = {
        {"ext4", 0xEF53, FS_TYPE_EXT4},
        {"ext3", 0xEF53, FS_TYPE_EXT},
        {"ext2", 0xEF53, FS_TYPE_EXT},
        {"tmpfs", 0x01021994, FS_TYPE_EXT},
        {"vfat", 0x4D44, FS_TYPE_FAT},
        {"btrfs", 0x9123683E, FS_TYPE_BTRFS},
        {"btrfs", 0xFFFFFFFF9123683EULL, FS_TYPE_BTRFS},  // sign-extended by a 32-bit f_type
        {"ntfs3", 0x5346544E, FS_TYPE_NTFS},
        {"fuseblk.ntfs", kFuseMagic, FS_TYPE_NTFS},
        {"fuse.ntfs", kFuseMagic, FS_TYPE_NTFS},
        {"cifs", 0xFF534D42, FS_TYPE_CIFS},
        {"smb3", 0xFE534D42, FS_TYPE_CIFS},
        {"hfsplus", 0x482B, FS_TYPE_HFSPLUS},
        {"iso9660", 0x9660, FS_TYPE_ISO9660},
        {"udf", 0x15013346, FS_TYPE_UDF},
        {"fuse.glusterfs", kFuseMagic, FS_TYPE_GLUSTERFS},
        {"ubifs", 0x24051905, FS_TYPE_UBIFS},
        {"fuse.gvfsd-fuse", kFuseMagic, FS_TYPE_GVFS},
        {"aufs", 0x61756673, FS_TYPE_AUFS},
        {"nfs4", 0x6969, FS_TYPE_NFS},
        {"exfat", 0x2011BAB0, FS_TYPE_EXFAT},
        {"fuse.kesthbkpvfs", kFuseMagic, FS_TYPE_KESTHBKPVFS},
        {"ext4", 0x9123683E, FS_TYPE_EXT4},  // the word wins over the magic
        {"fuse", kFuseMagic, -1},
        {"proc", 0x9FA0, -1},
        {"overlay", 0x794C7630, -1},
    };
    // << c.word names the failing case in the output.
    for (const Case& c : kCases) EXPECT_EQ(FSTypeClassify(c.word, c.magic), c.code) << c.word;
}

// A leading "ro" or an "errors=corrupt" option makes the state read-only; anything else is normal.
TEST(FSStateFromOptions, ReadOnlyOrCorrupt) {
    struct Case {
        const char* options;
        int state;
    };
    const Case kCases[] = {
        {"rw,relatime", FS_STATE_NORMAL},
        {"ro,relatime", FS_STATE_READONLY},
        {"ro", FS_STATE_READONLY},
        {"rw,relatime,errors=corrupt", FS_STATE_READONLY},
        {"rw,nosuid,ro", FS_STATE_NORMAL},  // only a leading "ro" counts
    };
    for (const Case& c : kCases) EXPECT_EQ(FSStateFromOptions(c.options), c.state) << c.options;
}

}  // namespace
