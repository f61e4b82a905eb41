// One reference to a json-c object, dropped when the scope ends.
#pragma once

#include <json-c/json.h>

#include <memory>

struct JsonPut {
    void operator()(json_object* obj) const { json_object_put(obj); }
};

using JsonRef = std::unique_ptr<json_object, JsonPut>;
