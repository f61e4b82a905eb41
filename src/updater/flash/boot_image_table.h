// The boot image table: the files an update may bring for the boot partition,
// in the order they are installed, backed up and restored.
#pragma once

#include <array>

// One row of the boot image table. `name` selects the row's lines in the
// checksum list and names the backup copy; `file` is the name in the patch
// directory and on the boot partition.
struct BootImage {
    const char* name;
    const char* file;
    bool present;   // the patch brings this file
    bool required;  // an update without it is refused
};

inline constexpr int kBootImageCount = 8;
using BootImageTable = std::array<BootImage, kBootImageCount>;

// The rows in the order they are processed. The driver copies this table into
// a working table before each update. Only "vendor" has a different file name:
// the partition's file has always been spelled "vender".
inline constexpr BootImageTable kBootImageTable = {{
    {"zImage", "zImage", false, true},
    {"rd.gz", "rd.gz", false, true},
    {"vendor", "vender", false, false},
    {"grub_cksum.kest", "grub_cksum.kest", false, true},
    {"hda1.tgz", "hda1.tgz", false, false},
    {"updater", "updater", false, false},
    {"VERSION", "VERSION", false, false},
    {"checksum.kest", "checksum.kest", false, false},
}};
