// Service configuration store: every system service is described by a JSON
// file in three layers -- the shipped default, an administrator override and a
// run-time layer -- which are merged member by member, top level only. Default
// files are checked against a fixed schema; enumeration moves the ones that
// fail it into a quarantine directory.
//
// Every query reads the files again; nothing is cached. JSON objects handed out
// belong to the caller, who releases them with json_object_put().
#pragma once

#include "lib/list/list.h"

struct json_object;

// Layer numbers, lowest first; an upper layer's top-level members replace the
// lower layer's.
enum : int {
    SERVICE_CFG_LAYER_DEFAULT = 0,   // "/usr/kest/etc/kestservice.d/%s.cfg"
    SERVICE_CFG_LAYER_OVERRIDE = 1,  // "/usr/kest/etc/kestservice.override/%s.cfg"
    SERVICE_CFG_LAYER_RUNTIME = 2,   // "/run/kestservice/service/%s.cfg"
};

// Kinds of string list a service configuration carries (one bit each).
enum : int {
    SERVICE_CFG_INFO_VOLUME = 1,             // required_resource.volume
    SERVICE_CFG_INFO_SHARE = 2,              // required_resource.share
    SERVICE_CFG_INFO_UPSTART = 4,            // init_job_map.upstart
    SERVICE_CFG_INFO_SYSV = 8,               // init_job_map.sysv
    SERVICE_CFG_INFO_REQUIRED_SERVICE = 16,  // required_kestservice
    SERVICE_CFG_INFO_CONFLICT_SERVICE = 32,  // conflict_kestservice
    SERVICE_CFG_INFO_FIREWALL = 64,          // firewall_section_map
    SERVICE_CFG_INFO_CUSTOM = 128,           // custom, top level of the run-time file
    SERVICE_CFG_INFO_REQUEST_SERVICE = 256,  // request_service
};

// Run keys of a service.
enum : int {
    SERVICE_RUNKEY_ENABLED = 1,
    SERVICE_RUNKEY_DISABLED = 2,
    SERVICE_RUNKEY_PAUSED = 3,
};

inline constexpr const char kServiceCfgDir[] = "/usr/kest/etc/kestservice.d";
inline constexpr const char kServiceCfgQuarantineDir[] = "/usr/kest/etc/kestservice.d/error";

// Writes the file path of `service` in `layer`, cut to the buffer. 0 or -1.
int ServiceCfgConfigPathGet(int layer, const char* service, char* path, int size);

// 0 when `path` holds a JSON object that satisfies the default-file schema.
int ServiceCfgValidate(const char* path);

// Appends the full paths of the valid default files; invalid ones are moved to
// the quarantine directory. 0 or -1.
int ServiceCfgEnum(SzList** list);

// Appends the names of the services whose default file is valid. 0 or -1.
int ServiceEnum(SzList** list);

// The object of one layer, or null. An override or run-time file that holds
// JSON other than an object is deleted; an absent one reads as {}.
json_object* ServiceCfgLayerObjectGet(const char* service, int layer);

// The merged object of the three layers, or null when the default is missing or
// invalid.
json_object* ServiceCfgRootObjectGet(const char* service);

// Writes `obj` to `path` in the pretty format through a temporary file and a
// rename; the file ends with mode 0644. 0 or -1.
int ServiceCfgFileWrite(const char* path, json_object* obj);

// Writes `obj` as the whole file of `service` in `layer`. 0 or -1.
int ServiceCfgRootObjectSet(const char* service, json_object* obj, int layer);

// 1 with the top-level string `key` of the merged configuration copied (cut to
// the buffer), 0 when absent, -1 on failure.
int ServiceCfgStringValueGet(const char* service, const char* key, char* value, int size);

// 0 with one of SERVICE_RUNKEY_* in *runkey, or -1.
int ServiceCfgServiceRunkeyGet(const char* service, int* runkey);

// 1 when the service starts automatically or is paused, else 0.
int ServiceIsEnabled(const char* service);

// 1 when the service belongs to an add-on package ("is_package" is "yes").
int ServiceIsPackage(const char* service);

// Appends the string elements of the array `obj[key]` that the list does not
// hold yet. The list's new length, 0 when there is no such array, -1 on failure.
int ServiceCfgListGetFromArray(json_object* obj, const char* key, SzList** list);

// Appends the strings of `kind` (SERVICE_CFG_INFO_*) from the merged
// configuration. 0 or -1.
int ServiceCfgConfigInfoGet(const char* service, int kind, SzList** list);

// Replaces the array of `kind` in the layer file that kind is kept in; a null or
// empty list removes it. 0 or -1.
int ServiceCfgConfigInfoSet(const char* service, int kind, const SzList* list);
