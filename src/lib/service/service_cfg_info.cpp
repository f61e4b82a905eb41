/*
 * Reads and writes the string lists of a service configuration, such as volumes, init jobs and
 * related services. Each SERVICE_CFG_INFO_* kind is looked up in one table that gives its key, the
 * object it sits in if any, and the layer its changes go to. Reads go through the merged
 * configuration of all three layers. Writes load only the target layer's file, replace the one
 * array and write the whole file back.
 */
#include <json-c/json.h>

#include "lib/errors/errors.h"
#include "lib/service/json_ref.h"
#include "lib/service/service.h"

KEST_LOG_TAG("lib/service/service_cfg_info");

namespace {

// One table row: `parent` names the top-level object that holds `key`, and `layer` is the file
// ServiceCfgConfigInfoSet rewrites.
struct InfoKind {
    int kind;
    const char* key;
    const char* parent;  // null: the key sits at the top level
    int layer;           // where a change is written
};

// "custom" of the run-time layer is a top-level array, unlike the
// "required_resource" one that default files may carry; both exist.
constexpr InfoKind kInfoKinds[] = {
    {SERVICE_CFG_INFO_VOLUME, "volume", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_SHARE, "share", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_UPSTART, "upstart", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_SYSV, "sysv", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_REQUIRED_SERVICE, "required_kestservice", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_CONFLICT_SERVICE, "conflict_kestservice", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_CUSTOM, "custom", nullptr, SERVICE_CFG_LAYER_RUNTIME},
    {SERVICE_CFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
};

// Matches whole values only, so a combined mask such as SERVICE_CFG_INFO_VOLUME |
// SERVICE_CFG_INFO_SHARE (3) finds no row, and callers then report bad parameters.
const InfoKind* FindKind(int kind) {
    for (const InfoKind& entry : kInfoKinds) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

}  // namespace

// Elements that are not strings, and strings the list already holds, are skipped; the returned
// count includes entries that were there before the call.
int ServiceCfgListGetFromArray(json_object* obj, const char* key, SzList** list) {
    if (obj == nullptr || key == nullptr || list == nullptr || *list == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object* array = nullptr;
    // A missing key and a key whose value is not an array both mean there is nothing to add, not
    // an error.
    if (!json_object_object_get_ex(obj, key, &array) || !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char* text = json_object_get_string(element);
        if (VLIBCSzListFind(*list, text) >= 0) continue;
        if (VLIBCSzListPush(list, text) < 0) return -1;
    }
    return (*list)->count;
}

int ServiceCfgConfigInfoGet(const char* service, int kind, SzList** list) {
    const InfoKind* entry = FindKind(kind);
    if (service == nullptr || list == nullptr || *list == nullptr || entry == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Layers merge at the top level only, so a required_resource or init_job_map object in a
    // higher layer hides the whole default one, including any lists it does not carry.
    JsonRef root(ServiceCfgRootObjectGet(service));
    if (!root) return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    json_object* parent = root.get();
    // A missing parent object means the kind is simply not configured: 0 with nothing appended.
    if (entry->parent != nullptr && !json_object_object_get_ex(root.get(), entry->parent, &parent)) {
        return 0;
    }
    if (!json_object_is_type(parent, json_type_object)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    return ServiceCfgListGetFromArray(parent, entry->key, list) < 0 ? -1 : 0;
}

int ServiceCfgConfigInfoSet(const char* service, int kind, const SzList* list) {
    const InfoKind* entry = FindKind(kind);
    if (service == nullptr || entry == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only the target layer is loaded; an absent override or run-time file reads as {}, and the
    // write at the end creates it.
    JsonRef root(ServiceCfgLayerObjectGet(service, entry->layer));
    if (!root) {
        KLOG(LOG_ERR, "%s:%d Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    json_object* parent = root.get();
    // A parent that is missing or not an object is replaced by an empty object, and any other
    // content it had is discarded.
    if (entry->parent != nullptr) {
        if (!json_object_object_get_ex(root.get(), entry->parent, &parent) ||
            !json_object_is_type(parent, json_type_object)) {
            JsonRef fresh(json_object_new_object());
            if (!fresh) {
                VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
            parent = fresh.get();
            json_object_object_del(root.get(), entry->parent);
            if (json_object_object_add(root.get(), entry->parent, fresh.get()) != 0) {
                VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
            fresh.release();  // the root holds it now
        }
    }
    // The old array is removed first, so an empty or null list leaves the key out entirely.
    json_object_object_del(parent, entry->key);

    const int count = list != nullptr ? list->count : 0;
    if (count > 0) {
        JsonRef array(json_object_new_array());
        if (!array) {
            VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            const char* text = VLIBCSzListGet(list, i);
            // A null element is written as an empty string.
            JsonRef element(json_object_new_string(text != nullptr ? text : ""));
            if (!element || json_object_array_add(array.get(), element.get()) != 0) {
                VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
            element.release();  // the array holds it now
        }
        if (json_object_object_add(parent, entry->key, array.get()) != 0) {
            VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        array.release();  // the parent holds it now
    }
    // The whole layer object is written back, its other members included.
    return ServiceCfgRootObjectSet(service, root.get(), entry->layer);
}
