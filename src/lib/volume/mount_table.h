// Reading the kernel's mount table entry by entry, for this area's modules.
#pragma once

#include <mntent.h>

#include <cstring>

#include "lib/volume/volume.h"

class MountTable {
public:
    MountTable() : f_(setmntent(kMountTablePath, "r")) {}
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;
    ~MountTable() {
        if (f_ != nullptr) endmntent(f_);
    }
    explicit operator bool() const { return f_ != nullptr; }

    // The next entry, or null at the end. Valid until the next call.
    const mntent* Next() { return getmntent_r(f_, &entry_, buf_, sizeof(buf_)); }

private:
    FILE* f_;
    mntent entry_{};
    char buf_[4096];
};

// Stacked aufs mounts only mirror the branches below them.
inline bool IsAufs(const mntent* e) { return strcmp(e->mnt_type, "aufs") == 0; }
