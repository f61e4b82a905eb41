// This node's part in a GlusterFS cluster, from the GlusterFS package's settings.
#include <cstdlib>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("kestglusterfs_int");

namespace {
constexpr const char kInfoConfPath[] = "/etc/kestinfo.conf";
constexpr int kRoleStorage = 1;
}  // namespace

int GlusterConfValueGet(const char* key, char* buf, int size) {
    if (key == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad Parameter");
        return -1;
    }
    // Without a configuration file the result is 0, and `buf` is left untouched.
    if (!VLIBCFileIsRegular(kGlusterConfPath)) return 0;
    // Zeroing first keeps the value terminated for strtol in the callers.
    if (buf != nullptr && size > 0) memset(buf, 0, static_cast<size_t>(size));
    return VLIBCFileGetKeyValue(kGlusterConfPath, key, buf, size, 0);
}

int GlusterNodeRoleGet() {
    char role[8];
    const int ret = GlusterConfValueGet("role", role, sizeof(role));
    // Passes on 0 (no configuration) and reader failures unchanged.
    if (ret < 1) return ret;
    const long value = strtol(role, nullptr, 10);
    // "5" gives 5. "0", "16" or non-numeric text give 0.
    return value >= 1 && value <= 15 ? static_cast<int>(value) : 0;
}

int GlusterIsStorageNode() {
    // Without join_kos_cms=yes the answer is 0, and the GlusterFS configuration is not read.
    if (VLIBCFileCheckKeyValue(kInfoConfPath, "join_kos_cms", "yes", 0) != 1) return 0;
    char id[64];
    const int ret = GlusterConfValueGet("gluster_id", id, sizeof(id));
    if (ret < 1) return ret;
    const int role = GlusterNodeRoleGet();
    if (role <= 0) return role;
    // Bit 1 marks storage: role 3 gives 1, role 2 gives 0.
    return (role & kRoleStorage) != 0 ? 1 : 0;
}
