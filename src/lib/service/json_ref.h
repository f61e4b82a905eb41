// One reference to a json-c object, dropped when the scope ends.
#pragma once

#include <json-c/json.h>

#include <utility>

class JsonRef {
public:
    JsonRef() = default;
    explicit JsonRef(json_object* obj) : obj_(obj) {}
    JsonRef(JsonRef&& other) noexcept : obj_(other.release()) {}
    JsonRef& operator=(JsonRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    ~JsonRef() { reset(); }

    json_object* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    json_object* release() { return std::exchange(obj_, nullptr); }
    void reset(json_object* obj = nullptr) {
        if (obj_ != nullptr) json_object_put(obj_);
        obj_ = obj;
    }

private:
    json_object* obj_ = nullptr;
};
