#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/file/file_replace.h"
#include "lib/service/service.h"
#include "lib/service/service_args.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("lib/service/service_cfg_write");

int ServiceCfgFileWrite(const char* path, json_object* obj) {
    if (path == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (obj == nullptr) {
        SERVICE_REFUSE_ARGUMENT("NULL != pObj");
        return -1;
    }

    char dir[4096];
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || static_cast<size_t>(slash - path) >= sizeof dir) {
        KLOG(LOG_ERR, "%s:%d faild to get dir path [%s]", path);
        return -1;
    }
    // "/x.cfg" lives in "/".
    const size_t dirLen = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(dir, path, dirLen);
    dir[dirLen] = '\0';
    if (KESTFSMkdirP(dir, nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        KLOG(LOG_ERR, "%s:%d KESTFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, VLIB_ERR_ARGS);
        return -1;
    }

    // A temporary left by a crash ends in six random characters, not ".cfg",
    // so enumeration never takes it for a file.
    auto write = [obj](const ReplacementFile& file) {
        // Written through the descriptor that created the temporary, so the
        // name is never opened a second time.
        if (json_object_to_fd(fileno(file.stream), obj, JSON_C_TO_STRING_PRETTY) < 0) {
            VLIB_ERR_SET(VLIB_ERR_WRITE);
            return false;
        }
        // Readers are non-root services: the mode is right before the name appears.
        if (fchmod(fileno(file.stream), 0644) != 0) {
            KLOG(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", file.tempName);
            return false;
        }
        return true;
    };
    return ReplaceFileAtomically(path, write) == 0 ? 0 : -1;
}
