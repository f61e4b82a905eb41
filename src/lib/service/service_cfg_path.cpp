/*
 * Maps a layer number and a service name to that layer's file path; e.g. layer 1 and service smb
 * give /usr/kest/etc/kestservice.override/smb.cfg.
 */
#include <cstdio>

#include "lib/errors/errors.h"
#include "lib/service/service.h"
#include "lib/service/service_args.h"

KEST_LOG_TAG("lib/service/service_cfg_path");

namespace {
constexpr const char* kLayerPathFormats[] = {
    "/usr/kest/etc/kestservice.d/%s.cfg",
    "/usr/kest/etc/kestservice.override/%s.cfg",
    "/run/kestservice/service/%s.cfg",
};
}  // namespace

int ServiceCfgConfigPathGet(int layer, const char* service, char* path, int size) {
    if (service == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szServ");
        return -1;
    }
    if (path == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (size <= 0) {
        SERVICE_REFUSE_ARGUMENT("0 < cbPath");
        return -1;
    }
    if (layer < SERVICE_CFG_LAYER_DEFAULT || layer > SERVICE_CFG_LAYER_RUNTIME) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The range check above keeps the index inside the three formats. A path longer than the
    // buffer is cut, and the call still returns 0.
    snprintf(path, static_cast<size_t>(size), kLayerPathFormats[layer], service);
    return 0;
}
