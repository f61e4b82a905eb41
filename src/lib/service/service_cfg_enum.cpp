/*
 * Lists the service default files and sorts them by validity. Each name ending in .cfg in the
 * default directory is checked against the schema; valid ones are appended as full paths, and
 * invalid ones are moved into the quarantine directory. ServiceEnum builds on that list and turns
 * each path back into a service name, so it also moves invalid files away. Both functions need a
 * list the caller has already allocated, and they leave in it whatever they appended before a
 * failure.
 */
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/list/list.h"
#include "lib/service/service.h"

KEST_LOG_TAG("lib/service/service_cfg_enum");

namespace {

// Longest default-file path the enumeration handles (without the NUL).
constexpr size_t kMaxCfgPath = 254;

// Only the last four characters count, so a bare ".cfg" matches too.
bool EndsWithCfg(const char* name) {
    const size_t len = strlen(name);
    return len >= 4 && strcmp(name + len - 4, ".cfg") == 0;
}

// The quarantine directory is created on every call, and the file keeps its own name inside it.
void Quarantine(const char* path, const char* name) {
    if (mkdir(kServiceCfgQuarantineDir, 0755) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", kServiceCfgQuarantineDir, errno);
    }
    char target[4096];
    snprintf(target, sizeof target, "%s/%s", kServiceCfgQuarantineDir, name);
    if (rename(path, target) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

}  // namespace

int ServiceCfgEnum(SzList** list) {
    if (list == nullptr || *list == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The directory listing goes into a list this function owns and frees; addr() lets the
    // enumeration grow it.
    SzListScope names(1024);
    if (!names) return -1;
    if (VLIBCFileEnumDir(kServiceCfgDir, nullptr, names.addr(), ENUM_DIR_FILES) < 0) return -1;

    for (int i = 0; i < names.count(); ++i) {
        const char* name = VLIBCSzListGet(names.get(), i);
        if (name == nullptr || !EndsWithCfg(name)) continue;
        char path[kMaxCfgPath + 1];
        const int len = snprintf(path, sizeof path, "%s/%s", kServiceCfgDir, name);
        if (len < 0 || static_cast<size_t>(len) > kMaxCfgPath) {
            // A cut path would name some other file, which must neither be
            // listed nor moved away in this file's stead.
            KLOG(LOG_ERR, "%s:%d Service config name too long [%s]", name);
            continue;
        }
        if (ServiceCfgValidate(path) == 0) {
            if (VLIBCSzListPush(list, path) < 0) return -1;
        } else {
            Quarantine(path, name);
        }
    }
    return 0;
}

int ServiceEnum(SzList** list) {
    if (list == nullptr || *list == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    SzListScope paths(512);
    if (!paths) return -1;
    if (ServiceCfgEnum(paths.addr()) < 0) return -1;

    for (int i = 0; i < paths.count(); ++i) {
        const char* path = VLIBCSzListGet(paths.get(), i);
        if (path == nullptr) continue;
        // The name is the part after the last slash with the four characters of ".cfg" dropped,
        // e.g. /usr/kest/etc/kestservice.d/smb.cfg gives smb.
        const char* slash = strrchr(path, '/');
        const char* file = slash != nullptr ? slash + 1 : path;
        char name[kMaxCfgPath + 1];
        snprintf(name, sizeof name, "%s", file);
        const size_t len = strlen(name);
        name[len >= 4 ? len - 4 : 0] = '\0';
        if (VLIBCSzListPush(list, name) < 0) return -1;
    }
    return 0;
}
