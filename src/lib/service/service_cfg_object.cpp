/*
 * Loads configuration layers as JSON objects and builds the merged view. The default layer is the
 * base and must exist and pass the schema; the override and run-time objects are then copied over
 * it member by member. Each layer read opens its file anew. ServiceCfgRootObjectSet writes any one
 * layer with no schema check on the object.
 */
#include <json-c/json.h>
#include <unistd.h>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/service/json_ref.h"
#include "lib/service/service.h"
#include "lib/service/service_args.h"

KEST_LOG_TAG("lib/service/service_cfg_object");

namespace {

// Copies every top-level member of `upper` over `lower`; nested objects are
// replaced whole. A missing or non-object upper layer changes nothing.
void MergeLayer(json_object* lower, json_object* upper) {
    if (upper == nullptr || !json_object_is_type(upper, json_type_object)) return;
    // Deleting first and taking an extra reference with json_object_get lets each value outlive
    // the upper object, which the caller releases right after the merge.
    json_object_object_foreach(upper, key, value) {
        json_object_object_del(lower, key);
        json_object_object_add(lower, key, json_object_get(value));
    }
}

}  // namespace

json_object* ServiceCfgLayerObjectGet(const char* service, int layer) {
    if (service == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    char path[4096];
    if (ServiceCfgConfigPathGet(layer, service, path, sizeof path) < 0) {
        KLOG(LOG_ERR, "%s:%d Fail to get config for service [%s]", service);
        return nullptr;
    }
    // Only a regular file counts as present; anything else at the path reads like an absent file.
    const bool regular = VLIBCFileIsRegular(path) == 1;
    if (layer == SERVICE_CFG_LAYER_DEFAULT && !regular) {
        KLOG(LOG_ERR, "%s:%d service config for service [%s] is not exist", service);
        return nullptr;
    }
    JsonRef obj(regular ? json_object_from_file(path) : nullptr);
    if (!obj) {
        // An absent upper layer, or a file that does not parse, reads as {}.
        obj.reset(json_object_new_object());
        if (!obj) {
            KLOG(LOG_ERR, "%s:%d Failed to create json object for service [%s]", service);
            return nullptr;
        }
    }
    // The default file is parsed here and then parsed again by ServiceCfgValidate for the schema
    // check.
    if (layer == SERVICE_CFG_LAYER_DEFAULT) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            KLOG(LOG_ERR, "%s:%d Incorrect object format on service [%s]", service);
            return nullptr;
        }
        if (ServiceCfgValidate(path) < 0) {
            KLOG(LOG_ERR, "%s:%d Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!json_object_is_type(obj.get(), json_type_object)) {
        KLOG(LOG_ERR, "%s:%d Incorrect object format on service [%s] type [%d] config, remove file [%s]",
             service, layer, path);
        unlink(path);
        return nullptr;
    }
    return obj.release();
}

json_object* ServiceCfgRootObjectGet(const char* service) {
    if (service == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    JsonRef root(ServiceCfgLayerObjectGet(service, SERVICE_CFG_LAYER_DEFAULT));
    if (!root) return nullptr;
    // The temporary JsonRef lives until the end of the full statement, so the upper layer is
    // released only after MergeLayer has taken its references.
    MergeLayer(root.get(), JsonRef(ServiceCfgLayerObjectGet(service, SERVICE_CFG_LAYER_OVERRIDE)).get());
    MergeLayer(root.get(), JsonRef(ServiceCfgLayerObjectGet(service, SERVICE_CFG_LAYER_RUNTIME)).get());
    return root.release();
}

int ServiceCfgRootObjectSet(const char* service, json_object* obj, int layer) {
    if (service == nullptr || obj == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[4096];
    if (ServiceCfgConfigPathGet(layer, service, path, sizeof path) < 0) return -1;
    return ServiceCfgFileWrite(path, obj) < 0 ? -1 : 0;
}
