/*
 * Checks that a default configuration file parses as JSON and matches a fixed schema of keys,
 * value types and required members. ServiceCfgSchemaCheck walks the schema table in order and
 * stops at the first fault, returning its kind and the key or parent it concerns.
 * ServiceCfgValidate adds the file checks, logs the fault and sets an error code for any failure.
 * Members the table does not name are never looked at.
 */
#include <errno.h>
#include <json-c/json.h>
#include <unistd.h>

#include "lib/errors/errors.h"
#include "lib/service/json_ref.h"
#include "lib/service/service.h"
#include "lib/service/service_schema.h"

KEST_LOG_TAG("lib/service/service_cfg_validate");

namespace {

// Entries are compared with kRoot by address, not by text, so a parent written as a separate
// "root" literal would be looked up as a member named root.
constexpr const char kRoot[] = "root";

struct SchemaEntry {
    const char* key;
    const char* parent;  // kRoot or a member of the root
    json_type type;
    bool required;
};

// The order matters: the first entry that fails names the fault.
constexpr SchemaEntry kSchema[] = {
    {"service_name", kRoot, json_type_string, false},
    {"user_controllable", kRoot, json_type_string, false},
    {"support_one_click_enable", kRoot, json_type_string, false},
    {"auto_start", kRoot, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", kRoot, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_kestservice", kRoot, json_type_array, false},
    {"conflict_kestservice", kRoot, json_type_array, false},
    {"firewall_section_map", kRoot, json_type_array, false},
    {"status_hook", kRoot, json_type_string, false},
    {"start_hook", kRoot, json_type_string, false},
    {"stop_hook", kRoot, json_type_string, false},
    {"restart_hook", kRoot, json_type_string, false},
    {"reload_hook", kRoot, json_type_string, false},
    {"display_name", kRoot, json_type_string, false},
    {"skip_bootup_check", kRoot, json_type_string, false},
    {"request_service", kRoot, json_type_array, false},
    {"set_start_on_bootup", kRoot, json_type_string, false},
    {"set_stop_on_bootup", kRoot, json_type_string, false},
};

void LogFault(const SchemaVerdict& verdict) {
    switch (verdict.fault) {
        case SchemaFault::kParentMissing:
            KLOG(LOG_ERR, "%s:%d required object [%s] is not exist", verdict.name);
            break;
        case SchemaFault::kParentNotObject:
            KLOG(LOG_ERR, "%s:%d [%s] is not a json type object", verdict.name);
            break;
        case SchemaFault::kKeyMissing:
            KLOG(LOG_ERR, "%s:%d required key [%s] not exist", verdict.name);
            break;
        case SchemaFault::kWrongType:
            KLOG(LOG_ERR, "%s:%d [%s] json type is not correct", verdict.name);
            break;
        case SchemaFault::kEmptyArray:
            KLOG(LOG_ERR, "%s:%d [%s] json array is empty", verdict.name);
            break;
        case SchemaFault::kNone:
            break;
    }
}

}  // namespace

// The returned name points at a string in the table, so it stays valid after the call.
SchemaVerdict ServiceCfgSchemaCheck(json_object* root) {
    for (const SchemaEntry& entry : kSchema) {
        json_object* parent = root;
        if (entry.parent != kRoot) {
            // A member that is present with the value null counts as present:
            // it is a parent of the wrong type, not a missing one.
            if (!json_object_object_get_ex(root, entry.parent, &parent)) {
                // An optional entry under a missing parent is skipped. init_job_map is checked as
                // a root key before upstart, so its absence is reported as a missing key, not a
                // missing parent.
                if (!entry.required) continue;
                return {SchemaFault::kParentMissing, entry.parent};
            }
        }
        // A root that is not an object fails here at the first entry, named "root"; e.g. a file
        // holding [] fails this way.
        if (!json_object_is_type(parent, json_type_object)) {
            // This holds for optional entries too: a required_resource that is present but not an
            // object fails on volume.
            return {SchemaFault::kParentNotObject, entry.parent};
        }
        json_object* value = nullptr;
        if (!json_object_object_get_ex(parent, entry.key, &value)) {
            if (!entry.required) continue;
            return {SchemaFault::kKeyMissing, entry.key};
        }
        // A member present with the value null fails here as the wrong type.
        if (!json_object_is_type(value, entry.type)) return {SchemaFault::kWrongType, entry.key};
        // Every array in the schema must hold at least one element, optional ones included.
        if (entry.type == json_type_array && json_object_array_length(value) == 0) {
            return {SchemaFault::kEmptyArray, entry.key};
        }
    }
    return {SchemaFault::kNone, nullptr};
}

int ServiceCfgValidate(const char* path) {
    if (path == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad Parameters.");
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // access is checked first so that a missing file reports VLIB_ERR_FILE_NOT_FOUND, which the
    // parse failure below could not tell apart.
    if (access(path, R_OK) != 0) {
        VLIB_ERR_SET(errno == ENOENT ? VLIB_ERR_FILE_NOT_FOUND : VLIB_ERR_SYSTEM_CALL);
        return -1;
    }
    // json_object_from_file gives null when the file does not parse.
    JsonRef root(json_object_from_file(path));
    if (!root) {
        KLOG(LOG_ERR, "%s:%d [%s] is not a json format file.", path);
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    // The verdict's name is only logged; the caller sees VLIB_ERR_BAD_CONTENT for every schema
    // fault.
    const SchemaVerdict verdict = ServiceCfgSchemaCheck(root.get());
    if (verdict.fault != SchemaFault::kNone) {
        LogFault(verdict);
        KLOG(LOG_ERR, "%s:%d [%s] CheckFromat failed", path);
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    return 0;
}
