// Runs inside the appliance sandbox: the rows are looked up on the boot
// partition's fixed mount point /tmp/bootmnt (a plain directory here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/flash/boot_images.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPatch = "/tmp/patch";
const fs::path kBootMnt = "/tmp/bootmnt";

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

struct InitCase {
    const char* what;
    std::vector<const char*> patchFiles;     // regular files in the patch directory
    std::vector<const char*> danglingLinks;  // links to nowhere in the patch directory
    bool bootMntIsFile;                      // the mount point cannot hold the absent rows' files
    int ret;
    const char* present;  // on success, one letter per row: 'y' present, '-' not
};

const InitCase kInitCases[] = {
    {"every row", {"zImage", "rd.gz", "vender", "grub_cksum.kest", "hda1.tgz", "updater", "VERSION",
                   "checksum.kest"}, {}, false, 0, "yyyyyyyy"},
    {"only the required rows", {"zImage", "rd.gz", "grub_cksum.kest"}, {}, false, 0, "yy-y----"},
    // The partition's file is looked up by the row's file name.
    {"vendor row by its file name", {"zImage", "rd.gz", "vendor", "grub_cksum.kest"}, {}, false, 0, "yy-y----"},
    {"required ramdisk missing", {"zImage", "grub_cksum.kest", "vender"}, {}, false, -1, ""},
    {"required link to nowhere", {"zImage", "grub_cksum.kest"}, {"rd.gz"}, false, -1, ""},
    {"optional row unexaminable on the partition", {"zImage", "rd.gz", "grub_cksum.kest"}, {}, true, -1, ""},
};

class InitPatch : public ::testing::TestWithParam<InitCase> {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        fs::remove_all(kPatch);
        fs::remove_all(kBootMnt);
        fs::create_directories(kPatch);
        ASSERT_EQ(chdir(kPatch.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir("/"), 0); }
};

TEST_P(InitPatch, MarksTheRowsThePatchBrings) {
    const InitCase& c = GetParam();
    for (const char* name : c.patchFiles) Touch(kPatch / name);
    for (const char* name : c.danglingLinks) fs::create_symlink("/nowhere", kPatch / name);
    if (c.bootMntIsFile) Touch(kBootMnt);

    BootImageTable table = kBootImageTable;
    for (BootImage& row : table) row.present = true;  // flags of an earlier run are replaced
    ASSERT_EQ(KESTBootInitPatch(table), c.ret);
    if (c.ret != 0) return;
    std::string present;
    for (const BootImage& row : table) present += row.present ? 'y' : '-';
    EXPECT_EQ(present, c.present);
}

INSTANTIATE_TEST_SUITE_P(Rows, InitPatch, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p != '\0'; ++p) name += isalnum(*p) ? *p : '_';
                             return name;
                         });

}  // namespace
