/*
 * Reads single string settings from the merged configuration and derives a service's run state
 * from them. Every lookup loads and merges all three layers again, so ServiceCfgServiceRunkeyGet
 * reads them twice.
 */
#include <json-c/json.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/service/json_ref.h"
#include "lib/service/service.h"
#include "lib/service/service_args.h"

KEST_LOG_TAG("lib/service/service_cfg_value");

int ServiceCfgStringValueGet(const char* service, const char* key, char* value, int size) {
    if (service == nullptr || key == nullptr || value == nullptr || size <= 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    JsonRef root(ServiceCfgRootObjectGet(service));
    if (!root) return -1;
    json_object* member = nullptr;
    // Only top-level members are looked up; an absent one returns 0 without setting an error.
    if (!json_object_object_get_ex(root.get(), key, &member)) return 0;
    if (!json_object_is_type(member, json_type_string)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    snprintf(value, static_cast<size_t>(size), "%s", json_object_get_string(member));
    return 1;
}

int ServiceCfgServiceRunkeyGet(const char* service, int* runkey) {
    if (service == nullptr || runkey == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Both words are read cut to five characters.
    char autoStart[6];
    // auto_start must be a string, and an absent one counts as bad content.
    const int found = ServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof autoStart);
    if (found == 0) VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
    if (found <= 0) return -1;
    char pause[6] = "";
    if (ServiceCfgStringValueGet(service, "pause", pause, sizeof pause) < 0) return -1;

    // Case does not matter; e.g. auto_start "Yes" with pause "YES" gives SERVICE_RUNKEY_PAUSED.
    // pause is looked at only when auto_start is yes, and an absent pause stays empty, giving
    // ENABLED.
    if (strcasecmp(autoStart, "yes") == 0) {
        *runkey = strcasecmp(pause, "yes") == 0 ? SERVICE_RUNKEY_PAUSED : SERVICE_RUNKEY_ENABLED;
    } else if (strcasecmp(autoStart, "no") == 0) {
        *runkey = SERVICE_RUNKEY_DISABLED;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        *runkey = SERVICE_RUNKEY_PAUSED;
    } else {
        VLIB_ERR_SET(VLIB_ERR_BAD_CONTENT);
        return -1;
    }
    return 0;
}

int ServiceIsEnabled(const char* service) {
    if (service == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    int runkey = 0;
    // Any failure, including a missing or unreadable configuration, reads as not enabled.
    if (ServiceCfgServiceRunkeyGet(service, &runkey) < 0) return 0;
    return runkey == SERVICE_RUNKEY_ENABLED || runkey == SERVICE_RUNKEY_PAUSED ? 1 : 0;
}

int ServiceIsPackage(const char* service) {
    if (service == nullptr) {
        SERVICE_REFUSE_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    char value[32];
    if (ServiceCfgStringValueGet(service, "is_package", value, sizeof value) != 1) return 0;
    // Unlike the run key, this comparison is case-sensitive, so "Yes" gives 0.
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
