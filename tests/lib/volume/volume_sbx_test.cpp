// Runs inside the appliance sandbox: mounts real file systems at /volume*,
// writes /run/keststorage/volumetab and reads the real /proc/mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"
#include "support/test_files.h"

// Passed to posix_spawnp so spawned tools inherit the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// Mount sizes and the written blob are counted in these units.
constexpr uint64_t kMiB = 1 << 20;


// Runs argv[0], looked up on PATH, and waits for it; true only on a normal exit with status 0, so
// a spawn failure or a signal counts as failure. argv is taken by value because posix_spawnp needs
// non-const pointers into strings that live until the wait.
bool Run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Looks only in these four directories, not along PATH.
bool HaveProgram(const char* name) {
    for (const char* dir : {"/sbin", "/usr/sbin", "/bin", "/usr/bin"}) {
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Creates the target path and mounts a tmpfs of sizeMb MiB on it. A failure is a fatal assertion
// inside this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. source is only a label, and
// FSInfoGet later reports it as the device.
void MountTmpfs(const char* source, const char* target, int sizeMb, unsigned long flags = 0) {
    fs::create_directories(target);
    const std::string options = "size=" + std::to_string(sizeMb) + "m";
    ASSERT_EQ(mount(source, target, "tmpfs", flags, options.c_str()), 0) << target << ": " << strerror(errno);
}

// A file system image under /tmp on an auto-clearing loop device: it detaches
// by itself once unmounted.
void MountImage(const char* mkfs, const char* type, const char* target, int sizeMb) {
    // The name joins type, pid and the target's last component, such as /tmp/ext4-1234volume4.img,
    // so images of other mounts or processes do not collide.
    const std::string image = std::string("/tmp/") + type + "-" + std::to_string(getpid()) +
                              fs::path(target).filename().string() + ".img";
    {
        // Creates or empties the image; the stream closes at the end of the block, before the
        // resize.
        std::ofstream(image, std::ios::binary | std::ios::trunc);
    }
    // Extends the empty file to sizeMb MiB before mkfs runs on it.
    fs::resize_file(image, static_cast<uintmax_t>(sizeMb) * kMiB);
    std::vector<std::string> argv = {mkfs, "-q", image};
    // Every tool but mkfs.btrfs gets -F, giving "mkfs.ext4 -F -q image"; mkfs.btrfs gets only -q.
    if (std::string(mkfs) != "mkfs.btrfs") argv.insert(argv.begin() + 1, "-F");
    ASSERT_TRUE(Run(argv)) << mkfs;

    // The sandbox's /dev may lack this node, so it is made when absent.
    if (access("/dev/loop-control", F_OK) != 0) {
        ASSERT_EQ(mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0) << strerror(errno);
    }
    const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0) << strerror(errno);
    const int imageFd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(imageFd, 0);
    fs::create_directories(target);
    bool mounted = false;
    // Up to 64 tries. Each asks for a free loop number, makes that device node if missing and
    // binds the image with LOOP_CONFIGURE. EBUSY means another process took the device between the
    // two calls, so the loop asks again; any other error ends the test.
    for (int attempt = 0; attempt < 64 && !mounted; ++attempt) {
        const int number = ioctl(ctl, LOOP_CTL_GET_FREE);
        ASSERT_GE(number, 0) << strerror(errno);
        const std::string dev = "/dev/loop" + std::to_string(number);
        if (access(dev.c_str(), F_OK) != 0) {
            ASSERT_EQ(mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, number)), 0);
        }
        const int loopFd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(loopFd, 0) << dev;
        loop_config config{};
        config.fd = static_cast<__u32>(imageFd);
        // Auto-clear lets the device detach once unmounted, so no test tears it down by hand.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loopFd, LOOP_CONFIGURE, &config) != 0) {
            const int err = errno;
            close(loopFd);
            ASSERT_EQ(err, EBUSY) << strerror(err);
            continue;  // taken by someone else in between
        }
        // errno is saved before close can change it.
        const int rc = mount(dev.c_str(), target, type, 0, nullptr);
        const int err = errno;
        close(loopFd);
        ASSERT_EQ(rc, 0) << target << ": " << strerror(err);
        mounted = true;
    }
    close(imageFd);
    close(ctl);
    ASSERT_TRUE(mounted) << "no free loop device";
}

// Set once in EnsureMounts; the btrfs test skips and the read-write path list leaves out /volume8
// when it is false.
bool gHaveBtrfs = false;

// Every test sees the same mounts:
//   /volume1 tmpfs 8 MiB, /volume2 tmpfs 16 MiB, /volume3 tmpfs 4 MiB read-only,
//   /volume4 ext4, /volume5 ext3, /volumeSATA1/satashare ext2,
//   /volumeUSB1/usbshare tmpfs 4 MiB, /volume6 two tmpfs mounts stacked,
//   /volume8 btrfs when mkfs.btrfs is there.
void EnsureMounts() {
    // Mounts are made once per process and shared by every test. done is set only after the
    // sandbox check, so outside the sandbox each test fails that check again, while a failed mount
    // is not retried.
    static bool done = false;
    if (done) return;
    ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
    done = true;
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("vol1", "/volume1", 8));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("vol2", "/volume2", 16));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("vol3", "/volume3", 4, MS_RDONLY));
    ASSERT_NO_FATAL_FAILURE(MountImage("mkfs.ext4", "ext4", "/volume4", 16));
    ASSERT_NO_FATAL_FAILURE(MountImage("mkfs.ext3", "ext3", "/volume5", 16));
    ASSERT_NO_FATAL_FAILURE(MountImage("mkfs.ext2", "ext2", "/volumeSATA1/satashare", 8));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("usb1", "/volumeUSB1/usbshare", 4));
    // Stacks a second tmpfs on /volume6, so the mount table holds two entries for one path; tests
    // expect FSInfoGet to take the first and FSInfoGetAll to fill a slot from each.
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("lower", "/volume6", 2));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("upper", "/volume6", 3));
    gHaveBtrfs = HaveProgram("mkfs.btrfs");
    if (gHaveBtrfs) {
        ASSERT_NO_FATAL_FAILURE(MountImage("mkfs.btrfs", "btrfs", "/volume8", 128));
    }
}

// Each test starts with no volume table file and a cleared error record; tests that need a table
// write one with Table.
class Volumes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EnsureMounts());
        // Removing a missing file is no error, so the missing-table case needs no special set-up.
        fs::remove(kVolumeTablePath);
        VLIBCErrSet(0, nullptr, 0);
    }
    // Replaces the whole volume table file with text.
    static void Table(const std::string& text) { WriteAll(kVolumeTablePath, text); }
};

// Collects mount paths along the next chain in list order; a null list gives an empty vector.
std::vector<std::string> MountPaths(const VolumeTableRow* rows) {
    std::vector<std::string> out;
    for (; rows != nullptr; rows = rows->next) out.emplace_back(rows->mountPath);
    return out;
}

std::vector<std::string> MountPaths(const VolumeInfo* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(list->mountPath);
    return out;
}

using Paths = std::vector<std::string>;

// Ten lines, two refused by the parser: the seven-field /dev/md5 line and the loc-remote /volume9
// line. /volume7 is listed but not mounted, the cachedev /volume4 line has task building, and the
// SATA and USB lines are external.
const char kMixedTable[] =
    "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
    "/dev/md2 /volume1 crashed none loc-internal cnr-internal\n"
    "/dev/sds1 /volumeSATA1/satashare normal none loc-esata cnr-other\n"
    "/dev/md9 /volume9 normal none loc-remote cnr-internal\n"
    "/dev/md4 /volume3 normal none loc-eunit cnr-eunit\n"
    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
    "/dev/md5 /volume4 normal none loc-eunit cnr-eunit seventh\n"
    "/dev/mapper/cachedev_0123456789abcdef /volume4 normal building loc-eunit cnr-eunit\n"
    "/dev/md6 /volume5 normal none loc-internal cnr-cross\n"
    "/dev/md7 /volume7 normal none loc-internal cnr-internal\n";

// Good lines come back last first, and the bad ones are left out without failing the call. The
// record still holds VLIB_ERR_VOLUME_TABLE from the loc-remote line, since a wrong field count
// records nothing.
TEST_F(Volumes, TableRowsComeInReverseOrderWithoutTheBadLines) {
    Table(kMixedTable);
    VolumeTableRow* raw = nullptr;
    ASSERT_EQ(VolumeTableEnum(&raw, nullptr, nullptr), 0);
    VolumeTableRowsPtr rows(raw);
    EXPECT_EQ(MountPaths(rows.get()), (Paths{"/volume7", "/volume5", "/volume4", "/volumeUSB1/usbshare", "/volume3",
                                            "/volumeSATA1/satashare", "/volume1", "/volume2"}));
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_VOLUME_TABLE);  // the loc-remote line
    // The third row of the reversed list is the cachedev /volume4 line.
    EXPECT_EQ(rows->next->next->task, VOLUME_TASK_BUILDING);
}

// The filter is called in file order. DROP leaves a row out and KEEP_STOP keeps it and stops
// reading. ABANDON fails the whole call, returns nothing and sets the output to nullptr. In the
// first case, /volume2 and the SATA row are kept, /volume1 is dropped, the bad /volume9 line is
// skipped and /volume3 stops the read; reversed, that gives /volume3, SATA, /volume2.
TEST_F(Volumes, FilterAnswersKeepDropStopAndAbandon) {
    Table(kMixedTable);
    using Answers = std::map<std::string, int>;
    // Looks the row's mount path up in the answers; a path not in the map is kept.
    const auto filter = [](const VolumeTableRow* row, void* user) {
        const auto& answers = *static_cast<const Answers*>(user);
        const auto it = answers.find(row->mountPath);
        return it == answers.end() ? VOLUME_FILTER_KEEP : it->second;
    };
    struct Case {
        Answers answers;
        int ret;
        Paths paths;
    };
    const Case kCases[] = {
        {{{"/volume1", VOLUME_FILTER_DROP}, {"/volume3", VOLUME_FILTER_KEEP_STOP}},
         0,
         {"/volume3", "/volumeSATA1/satashare", "/volume2"}},
        {{{"/volume2", VOLUME_FILTER_KEEP_STOP}}, 0, {"/volume2"}},
        {{{"/volumeUSB1/usbshare", VOLUME_FILTER_ABANDON}}, -1, {}},
    };
    for (const Case& c : kCases) {
        // Starts raw at its own address, a non-null value, so the test can see ABANDON reset it to
        // nullptr.
        VolumeTableRow* raw = reinterpret_cast<VolumeTableRow*>(&raw);
        EXPECT_EQ(VolumeTableEnum(&raw, filter, const_cast<Answers*>(&c.answers)), c.ret);
        // The list is held only on success; on failure raw was checked to be nullptr.
        VolumeTableRowsPtr rows(c.ret == 0 ? raw : nullptr);
        if (c.ret != 0) {
            EXPECT_EQ(raw, nullptr);
        }
        EXPECT_EQ(MountPaths(rows.get()), c.paths);
    }
}

// With no table file the call still succeeds with an empty list. With the table,
// kVolumeLocExternal keeps the USB and eSATA rows in reversed file order.
TEST_F(Volumes, LocationFilterAndMissingTable) {
    VolumeTableRow* raw = nullptr;
    int mask = kVolumeLocExternal;
    ASSERT_EQ(VolumeTableEnum(&raw, LocationFilter, &mask), 0);
    EXPECT_EQ(raw, nullptr);

    Table(kMixedTable);
    ASSERT_EQ(VolumeTableEnum(&raw, LocationFilter, &mask), 0);
    VolumeTableRowsPtr rows(raw);
    EXPECT_EQ(MountPaths(rows.get()), (Paths{"/volumeUSB1/usbshare", "/volumeSATA1/satashare"}));
    // A null row makes LocationFilter answer ABANDON.
    EXPECT_EQ(LocationFilter(nullptr, &mask), VOLUME_FILTER_ABANDON);
    EXPECT_EQ(VolumeTableEnum(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

// With arguments (0, 1), every internal-kind volume in the table comes back sorted by number,
// whether mounted or not; the SATA and USB rows are left out. A crashed or read-only volume is not
// writable, and an unmounted one has fsType -1 and no sizes. The second argument 1 also admits
// volumes used by glusterfs.
TEST_F(Volumes, InternalVolumesSortedWithTheirFileSystemFacts) {
    Table(kMixedTable);
    VolumeInfoListPtr list(VolumeMountVolInfoEnum(0, 1));
    EXPECT_EQ(VLIBCErrGet(), 0);
    struct Want {
        int number, container, mounted, fsType, writable;
        uint64_t total;
        const char* dev;
    };
    // The cachedev device path comes back cut to its first 31 characters.
    const Want kWant[] = {
        {1, VOLUME_CNR_INTERNAL, 1, FS_TYPE_EXT, 0, 8 * kMiB, "/dev/md2"},  // crashed
        {2, VOLUME_CNR_INTERNAL, 1, FS_TYPE_EXT, 1, 16 * kMiB, "/dev/md3"},
        {3, VOLUME_CNR_EUNIT, 1, FS_TYPE_EXT, 0, 4 * kMiB, "/dev/md4"},  // read-only
        {4, VOLUME_CNR_EUNIT, 1, FS_TYPE_EXT4, 1, 0, "/dev/mapper/cachedev_0123456789"},
        {5, VOLUME_CNR_CROSS, 1, FS_TYPE_EXT, 1, 0, "/dev/md6"},
        {7, VOLUME_CNR_INTERNAL, 0, -1, 0, 0, "/dev/md7"},  // not mounted
    };
    const VolumeInfo* v = list.get();
    for (const Want& w : kWant) {
        ASSERT_NE(v, nullptr) << w.number;
        EXPECT_EQ(v->number, w.number);
        EXPECT_EQ(v->kind, VOLUME_KIND_INTERNAL) << w.number;
        EXPECT_EQ(v->container, w.container) << w.number;
        EXPECT_EQ(v->mounted, w.mounted) << w.number;
        EXPECT_EQ(v->fsType, w.fsType) << w.number;
        EXPECT_EQ(v->writable, w.writable) << w.number;
        EXPECT_STREQ(v->devPath, w.dev) << w.number;
        // Only the tmpfs totals are fixed; the image-backed file systems keep part of their size
        // for themselves.
        if (w.total != 0) {
            EXPECT_EQ(v->totalBytes, w.total) << w.number;
        }
        if (w.mounted == 0) {
            EXPECT_EQ(v->totalBytes, 0u) << w.number;
        }
        if (w.mounted != 0) {
            EXPECT_GT(v->availBytes, 0u) << w.number;
        }
        // Holds for unmounted volumes too, where both sizes are 0.
        EXPECT_LE(v->availBytes, v->totalBytes) << w.number;
        v = v->next;
    }
    // Exactly six records: no external or refused row slips in.
    EXPECT_EQ(v, nullptr);

    // Stopping after the first record keeps the last local line of the table.
    VolumeInfoListPtr first(VolumeMountVolInfoEnum(1, 1));
    EXPECT_EQ(MountPaths(first.get()), Paths{"/volume7"});
}

// Masks without external bits, 0 and VOLUME_LOC_EUNIT included, give every local volume sorted by
// number. External bits pick the matching external volumes, which follow in table order: SATA
// before USB. Local volumes are added only when kVolumeLocLocal is also set.
TEST_F(Volumes, AllVolumesLocalSortedThenExternalInTableOrder) {
    Table(kMixedTable);
    struct Case {
        int mask;
        Paths paths;
    };
    const Paths local = {"/volume1", "/volume2", "/volume3", "/volume4", "/volume5", "/volume7"};
    Paths all = local;
    all.insert(all.end(), {"/volumeSATA1/satashare", "/volumeUSB1/usbshare"});
    const Case kCases[] = {
        {0, local},
        {VOLUME_LOC_EUNIT, local},
        {kVolumeLocLocal | kVolumeLocExternal, all},
        {VOLUME_LOC_USB, {"/volumeUSB1/usbshare"}},
        {kVolumeLocExternal, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare"}},
    };
    for (const Case& c : kCases) {
        VolumeInfoListPtr list(VolumeMountVolAllEnum(0, c.mask, 1));
        EXPECT_EQ(MountPaths(list.get()), c.paths) << c.mask;
    }
    // With third argument 0 the USB volume still comes back with its facts; its number 1 is parsed
    // from "/volumeUSB1", and its total comes from the 4 MiB tmpfs.
    VolumeInfoListPtr usb(VolumeMountVolAllEnum(0, VOLUME_LOC_USB, 0));
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->number, 1);
    EXPECT_EQ(usb->kind, VOLUME_KIND_USB);
    EXPECT_EQ(usb->totalBytes, 4 * kMiB);
    EXPECT_EQ(usb->writable, 1);
}

// An external row whose mount point is off the volume scheme is dropped, and the internal part
// survives. An internal row off the scheme makes the whole internal list fail with
// VLIB_ERR_VOLUME_INFO.
TEST_F(Volumes, AMountPointOffTheSchemeSpoilsItsList) {
    Table("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
          "/dev/sdq1 /mnt/usb normal none loc-usb cnr-other\n");
    VolumeInfoListPtr all(VolumeMountVolAllEnum(0, kVolumeLocLocal | kVolumeLocExternal, 1));
    EXPECT_EQ(MountPaths(all.get()), Paths{"/volume1"});  // the internal part stands

    Table("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
          "/dev/md3 /srv/data normal none loc-internal cnr-internal\n");
    EXPECT_EQ(VolumeMountVolInfoEnum(0, 1), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_VOLUME_INFO);

    VolumeInfo* appended = nullptr;
    // A null output gives -1. Null rows give 0 and leave the output nullptr.
    EXPECT_EQ(VolumeInfoListFromRows(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(VolumeInfoListFromRows(&appended, nullptr, 0, 0), 0);
    EXPECT_EQ(appended, nullptr);
}

// Returns 1 with a filled record when the path is a mount point in the table, and 0 with nullptr
// otherwise. The match is exact, so "/volume1/" does not match. Image-backed mounts report their
// loop device, and the stacked /volume6 reports its first entry.
TEST_F(Volumes, FileSystemInformationOfMountPoints) {
    struct Case {
        const char* path;
        int ret;
        const char* device;
        int state, fsType;
        uint64_t total;
    };
    const Case kCases[] = {
        {"/volume1", 1, "vol1", FS_STATE_NORMAL, FS_TYPE_EXT, 8 * kMiB},
        {"/volume3", 1, "vol3", FS_STATE_READONLY, FS_TYPE_EXT, 4 * kMiB},
        {"/volume4", 1, nullptr, FS_STATE_NORMAL, FS_TYPE_EXT4, 0},
        {"/volume5", 1, nullptr, FS_STATE_NORMAL, FS_TYPE_EXT, 0},
        {"/volumeSATA1/satashare", 1, nullptr, FS_STATE_NORMAL, FS_TYPE_EXT, 0},
        {"/volume6", 1, "lower", FS_STATE_NORMAL, FS_TYPE_EXT, 0},  // the first entry wins
        {"/volume7", 0, nullptr, 0, 0, 0},
        {"/volume1/", 0, nullptr, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        // A non-null start value shows that a miss writes nullptr back.
        FS_INFO* raw = reinterpret_cast<FS_INFO*>(&raw);
        EXPECT_EQ(FSInfoGet(c.path, &raw), c.ret) << c.path;
        FSInfoPtr info(raw);
        if (c.ret != 1) {
            EXPECT_EQ(info, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(info, nullptr) << c.path;
        EXPECT_STREQ(info->mountPath, c.path);
        if (c.device != nullptr) {
            EXPECT_STREQ(info->device, c.device) << c.path;
        }
        if (c.device == nullptr) {
            EXPECT_EQ(strncmp(info->device, "/dev/loop", 9), 0) << info->device;
        }
        EXPECT_EQ(info->state, c.state) << c.path;
        EXPECT_EQ(info->fsType, c.fsType) << c.path;
        if (c.total != 0) {
            EXPECT_EQ(info->totalBytes, c.total) << c.path;
        }
        EXPECT_GT(info->totalBytes, 0u) << c.path;
        EXPECT_LE(info->availBytes, info->totalBytes) << c.path;
        EXPECT_GT(info->totalInodes, 0u) << c.path;
        EXPECT_LE(info->freeInodes, info->totalInodes) << c.path;
    }
}

TEST_F(Volumes, BtrfsHasItsOwnCode) {
    if (!gHaveBtrfs) GTEST_SKIP() << "mkfs.btrfs is not installed";
    FS_INFO* raw = nullptr;
    ASSERT_EQ(FSInfoGet("/volume8", &raw), 1);
    FSInfoPtr btrfs(raw);
    EXPECT_EQ(btrfs->fsType, FS_TYPE_BTRFS);
}

// Fills one slot per listed path from the mount table and returns how many slots it filled. Each
// table entry fills at most one slot. The search for a slot starts after the last one matched and
// wraps round, so vol2, vol1, lower and upper fill 4 slots. The repeated /volume1 and /nowhere
// stay null.
TEST_F(Volumes, SlotsAreMatchedOncePerMountTableEntry) {
    SzListScope list;
    // /volume1 comes before /volume2 in the mount table: the search for /volume2 wraps around.
    for (const char* p : {"/volume2", "/volume1", "/volume1", "/nowhere", "/volume6", "/volume6"}) {
        ASSERT_GE(VLIBCSzListPush(list.addr(), p), 0);
    }
    FSInfoArrayScope slots;
    // out(n) hands over room for n slots in the list's order.
    EXPECT_EQ(FSInfoGetAll(list.get(), slots.out(list.count())), 4);
    ASSERT_NE(slots.get(), nullptr);
    const char* kDevices[] = {"vol2", "vol1", nullptr, nullptr, "lower", "upper"};
    for (int i = 0; i < 6; ++i) {
        if (kDevices[i] == nullptr) {
            EXPECT_EQ(slots[i], nullptr) << i;  // a single entry for /volume1 fills one slot
            continue;
        }
        ASSERT_NE(slots[i], nullptr) << i;
        EXPECT_STREQ(slots[i]->device, kDevices[i]) << i;
        EXPECT_STREQ(slots[i]->mountPath, list[i]) << i;
    }

    // The search goes on after the last match: /volume1 took slot 1, so the
    // first /volume6 entry lands in slot 2 and the second wraps round to slot 0.
    SzListScope wrapped;
    for (const char* p : {"/volume6", "/volume1", "/volume6"}) ASSERT_GE(VLIBCSzListPush(wrapped.addr(), p), 0);
    FSInfoArrayScope wrappedSlots;
    ASSERT_EQ(FSInfoGetAll(wrapped.get(), wrappedSlots.out(wrapped.count())), 3);
    EXPECT_STREQ(wrappedSlots[0]->device, "upper");
    EXPECT_STREQ(wrappedSlots[1]->device, "vol1");
    EXPECT_STREQ(wrappedSlots[2]->device, "lower");

    SzListScope empty;
    FSInfoArrayScope none;
    // An empty list gives 0 and still hands back an array; a null list gives -1 and nullptr.
    EXPECT_EQ(FSInfoGetAll(empty.get(), none.out(0)), 0);
    EXPECT_NE(none.get(), nullptr);
    EXPECT_EQ(FSInfoGetAll(nullptr, none.out(0)), -1);
    EXPECT_EQ(none.get(), nullptr);
    // Null path and output give -1.
    EXPECT_EQ(FSInfoGet(nullptr, nullptr), -1);
}

// /volume2 is an empty 16 MiB tmpfs, so all of it is free. Writing 1 MiB lowers the free size by
// exactly 1 MiB, which also shows that a path below the mount point answers for its file system. A
// missing path or null gives 0.
TEST_F(Volumes, AvailableSizeFollowsWhatIsWritten) {
    const uint64_t before = FSGetFSAvailSize("/volume2");
    EXPECT_EQ(before, 16 * kMiB);
    fs::create_directories("/volume2/dir");
    WriteAll("/volume2/dir/blob", std::string(kMiB, 'x'));
    EXPECT_EQ(FSGetFSAvailSize("/volume2/dir"), before - kMiB);
    fs::remove_all("/volume2/dir");
    EXPECT_EQ(FSGetFSAvailSize("/volume2"), before);
    EXPECT_EQ(FSGetFSAvailSize("/no/such/path"), 0u);
    EXPECT_EQ(FSGetFSAvailSize(nullptr), 0u);
}

// Mount directories from /proc/mounts that start with prefix, in table order, leaving out aufs
// entries; an empty prefix matches every entry.
Paths MountTablePaths(const std::string& prefix) {
    std::ifstream in("/proc/mounts");
    Paths out;
    std::string source, dir, type;
    while (in >> source >> dir >> type) {
        if (type != "aufs" && dir.compare(0, prefix.size(), prefix) == 0) out.push_back(dir);
        // Skips the rest of the line, the options and numbers, up to 1 MiB of it.
        in.ignore(1 << 20, '\n');
    }
    return out;
}

// FSPathEnum lists mount points under the filter's prefix in mount-table order, one per entry, so
// the stacked /volume6 shows twice. FS_PATH_RW leaves out read-only /volume3 and FS_PATH_RO keeps
// only it. Both flags together match the table as read here, so aufs entries are left out too.
// /volume8 is mounted last and comes last.
TEST_F(Volumes, MountPointsByPrefixAndMode) {
    const auto listed = [](const FSPathFilter* filter) {
        SzListScope list;
        EXPECT_EQ(FSPathEnum(filter, list.addr()), 0);
        Paths out;
        for (int i = 0; i < list.count(); ++i) out.emplace_back(list[i]);
        return out;
    };
    Paths rw = {"/volume1", "/volume2", "/volume4", "/volume5", "/volumeSATA1/satashare", "/volumeUSB1/usbshare",
                "/volume6", "/volume6"};
    if (gHaveBtrfs) rw.push_back("/volume8");
    const FSPathFilter readWrite{"/volume", FS_PATH_RW};
    const FSPathFilter readOnly{"/volume", FS_PATH_RO};
    const FSPathFilter both{"/volume", FS_PATH_RW | FS_PATH_RO};
    const FSPathFilter usb{"/volumeUSB", 0};
    EXPECT_EQ(listed(&readWrite), rw);
    EXPECT_EQ(listed(&readOnly), Paths{"/volume3"});
    EXPECT_EQ(listed(&both), MountTablePaths("/volume"));
    EXPECT_EQ(listed(&usb), Paths{"/volumeUSB1/usbshare"});
    EXPECT_EQ(listed(nullptr), MountTablePaths(""));
    // A null output gives -1.
    EXPECT_EQ(FSPathEnum(&both, nullptr), -1);
}

// --------------------------------------------------------------- GlusterFS

class Gluster : public Volumes {
protected:
    // Removes the node files and the /volume2 brick directory, so later tests find /volume2
    // without it.
    void TearDown() override {
        fs::remove("/etc/kestinfo.conf");
        fs::remove(kGlusterConfPath);
        fs::remove_all("/volume2/kest@brick0");
    }
    // Writes the join setting in quotes to /etc/kestinfo.conf and, when conf is given, the gluster
    // config.
    static void Node(const char* joined, const char* conf) {
        WriteAll("/etc/kestinfo.conf", std::string("join_kos_cms=\"") + joined + "\"\n");
        if (conf != nullptr) WriteAll(kGlusterConfPath, conf);
    }
};

// A node counts as storage only when joined is "yes" in any case, the role is accepted and a
// gluster_id is present. Roles 1 and 3 count; 2, 16, a non-number and the 7-digit value do not. An
// 8-digit role fails with -1. VolumeIsUsedByGlusterfs on /volume2, which has a brick directory,
// follows the same answer.
TEST_F(Gluster, StorageNodesRoleAndId) {
    fs::create_directories("/volume2/kest@brick0");
    struct Case {
        const char* joined;
        const char* conf;
        int storage;
    };
    const Case kCases[] = {
        {"yes", "role=1\ngluster_id=g1\n", 1},
        {"YES", "role=3\ngluster_id=g1\n", 1},
        {"yes", "role=2\ngluster_id=g1\n", 0},
        {"yes", "role=16\ngluster_id=g1\n", 0},
        {"yes", "role=x\ngluster_id=g1\n", 0},
        {"yes", "role=1\n", 0},
        {"no", "role=1\ngluster_id=g1\n", 0},
        {"yes", nullptr, 0},
        {"yes", "role=1234567\ngluster_id=g1\n", 0},
        {"yes", "role=12345678\ngluster_id=g1\n", -1},  // does not fit the role buffer
    };
    for (const Case& c : kCases) {
        // Removes the previous conf so the case with no conf really has none.
        fs::remove(kGlusterConfPath);
        Node(c.joined, c.conf);
        EXPECT_EQ(GlusterIsStorageNode(), c.storage) << c.joined << " " << (c.conf ? c.conf : "-");
        EXPECT_EQ(VolumeIsUsedByGlusterfs("/volume2/share/x"), c.storage) << (c.conf ? c.conf : "-");
    }
    // A 64-character gluster_id does not fit, and the call fails with -1.
    const std::string longId = "role=1\ngluster_id=" + std::string(64, 'i') + "\n";
    Node("yes", longId.c_str());
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/volume2"), -1);
}

// Only a volume-kind path with a brick directory counts. /volume1 has none, a USB share does not
// count even with one, and a path off every volume or a null path gives -1.
TEST_F(Gluster, OnlyVolumesWithBricksAreUsed) {
    fs::create_directories("/volume2/kest@brick0");
    fs::create_directories("/volumeUSB1/usbshare/@brick");
    Node("yes", "role=1\ngluster_id=g1\n");
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/volume2/share/x"), 1);
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/volume1/share"), 0);
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/volumeUSB1/usbshare/x"), 0);  // only volume kinds count
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/home/x"), -1);
    EXPECT_EQ(VolumeIsUsedByGlusterfs(nullptr), -1);
    // Removed here because TearDown clears only the /volume2 brick.
    fs::remove_all("/volumeUSB1/usbshare/@brick");

    Table("/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
          "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    // Second argument 0 leaves out volumes used by glusterfs, here /volume2.
    VolumeInfoListPtr withoutBricks(VolumeMountVolInfoEnum(0, 0));
    EXPECT_EQ(MountPaths(withoutBricks.get()), Paths{"/volume1"});
    VolumeInfoListPtr withBricks(VolumeMountVolInfoEnum(0, 1));
    EXPECT_EQ(MountPaths(withBricks.get()), (Paths{"/volume1", "/volume2"}));
}

// The dual-head answer is kept for the life of a process: ask in a child.
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With the /tmp/.dualhead marker the X volume's brick counts; with /tmp/.not.dualhead it does not.
// Each case asks in a fresh child, so no answer kept by an earlier process leaks in.
TEST_F(Gluster, XVolumesCountOnlyOnDualHeadSystems) {
    fs::create_directories("/volumeX1/@brick");
    Node("yes", "role=1\ngluster_id=g1\n");
    struct Case {
        const char* marker;
        int used;
    };
    for (const Case& c : {Case{"/tmp/.dualhead", 1}, Case{"/tmp/.not.dualhead", 0}}) {
        EXPECT_EQ(InChild([&] {
                      WriteAll(c.marker, "");
                      return VolumeIsUsedByGlusterfs("/volumeX1/x");
                  }),
                  c.used)
            << c.marker;
        // The child wrote the marker to the shared file system, so the parent removes it.
        fs::remove(c.marker);
    }
    fs::remove_all("/volumeX1");
}

// --------------------------------------------------------------- log lines

// Takes /dev/log over for its scope, so the test reads what the library logs.
class LogCapture {
public:
    // Binds a datagram socket at kSocket and bind-mounts it over /dev/log. ok_ is true only if
    // creating the socket, binding and mounting all worked.
    LogCapture() {
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kSocket);
        // Clears a socket file left by an earlier run, which would make bind fail.
        unlink(kSocket);
        ok_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              mount(kSocket, "/dev/log", nullptr, MS_BIND, nullptr) == 0;
        closelog();  // the next line connects afresh, to this socket
    }
    // closelog drops the library's connection before the bind mount is detached, and the socket
    // file is removed last.
    ~LogCapture() {
        closelog();
        if (ok_) umount2("/dev/log", MNT_DETACH);
        if (sock_ >= 0) close(sock_);
        unlink(kSocket);
    }
    bool ok() const { return ok_; }

    // "<priority>tag:line text" of each message, the time stamp and identity dropped.
    std::vector<std::pair<int, std::string>> Lines() {
        std::vector<std::pair<int, std::string>> out;
        char buf[8192];
        ssize_t n;
        // MSG_DONTWAIT takes only the datagrams already queued and stops once none is left.
        while ((n = recv(sock_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            std::string raw(buf, static_cast<size_t>(n));
            // Reads the number after "<" and keeps the severity bits, so "<11>" gives 11 & 7 = 3,
            // LOG_ERR.
            const int priority = atoi(raw.c_str() + 1) & 7;
            // Message text starts after the first ": ", the one ending the time stamp and
            // identity.
            const size_t head = raw.find(": ");  // after "<pri>timestamp identity"
            out.emplace_back(priority, head == std::string::npos ? raw : raw.substr(head + 2));
        }
        return out;
    }

private:
    // Path the socket is bound to before it is mounted over /dev/log.
    static constexpr const char kSocket[] = "/tmp/volume_sbx_log";
    int sock_ = -1;
    bool ok_ = false;
};

// True if some captured line has the given priority, its part before the first ':' equals tag, and
// everything after its first blank equals text exactly. A line of the form "tag:N text" matches
// tag and text whatever N is.
bool Logged(const std::vector<std::pair<int, std::string>>& lines, int priority, const std::string& tag,
            const std::string& text) {
    for (const auto& [p, line] : lines) {
        const size_t colon = line.find(':');
        const size_t blank = line.find(' ');
        if (p == priority && line.compare(0, colon, tag) == 0 && blank != std::string::npos &&
            line.substr(blank + 1) == text) {
            return true;
        }
    }
    return false;
}

// Each call below triggers one expected message: the table's seven-field, loc-remote and /srv/data
// lines, VolumePathParse on "/home", KESTFSMkdirP on "", and FSGetFSAvailSize on null.
TEST_F(Volumes, LogLinesCarryTheirModuleAndPriority) {
    LogCapture log;
    ASSERT_TRUE(log.ok());
    Table("/dev/md2 /volume1 normal none loc-internal cnr-internal extra\n"
          "/dev/md9 /volume9 normal none loc-remote cnr-internal\n"
          "/dev/md3 /srv/data normal none loc-internal cnr-internal\n");
    // Fails because /srv/data is off the volume scheme.
    EXPECT_EQ(VolumeMountVolInfoEnum(0, 1), nullptr);
    VolumePathInfo info{};
    EXPECT_EQ(VolumePathParse("/home", &info), 0);
    const char* end = nullptr;
    EXPECT_EQ(KESTFSMkdirP("", &end, 0, -1, -1, -1), -1);
    FSGetFSAvailSize(nullptr);
    const auto lines = log.Lines();
    const struct {
        int priority;
        const char* tag;
        const char* text;
    } kWant[] = {
        {LOG_DEBUG, "volume_table_enum",
         "Wrong volume table row format [/dev/md2 /volume1 normal none loc-internal cnr-internal extra\n]"},
        {LOG_DEBUG, "volume_table_enum", "Invalid location [loc-remote] in volumetab column"},
        {LOG_DEBUG, "volume_table_enum",
         "Fail to parse volume table column from [/dev/md9 /volume9 normal none loc-remote cnr-internal\n]"},
        {LOG_ERR, "volume_internal_lib", "Failed to parse volume path: /srv/data"},
        {LOG_ERR, "volume_mount_vol_info_enum", "Fail to get vol info list by vol tab list"},
        {LOG_DEBUG, "volume_path_parse", "NOT supported volume path: /home"},
        {LOG_ERR, "fs_mkdir_p", "Invaild Argument (0 != *szPath)=[0]\n"},
    };
    for (const auto& w : kWant) EXPECT_TRUE(Logged(lines, w.priority, w.tag, w.text)) << w.tag << ": " << w.text;
    bool availLogged = false;
    for (const auto& [p, line] : lines) {
        // The avail-size message has its own form: it must start with "fs_get_fs_avail_size(" and
        // end with ")bad parameter", with the middle unchecked.
        availLogged |= p == LOG_ERR && line.starts_with("fs_get_fs_avail_size(") && line.ends_with(")bad parameter");
    }
    EXPECT_TRUE(availLogged);
}

}  // namespace
