// The argument vector a started program receives: the program path as
// element 0, the caller's arguments up to the first null, a terminating null.
// Built in the parent, so the child only has to execute.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "lib/errors/scoped.h"

class ArgVector {
public:
    // `args` is read up to its first null. Empty (false) when the allocation fails.
    ArgVector(const char* path, va_list args) {
        va_list counting;
        va_copy(counting, args);
        size_t count = 0;
        while (va_arg(counting, const char*) != nullptr) ++count;
        va_end(counting);

        vector_.reset(static_cast<char**>(calloc(count + 2, sizeof(char*))));
        if (!vector_) return;
        vector_[0] = const_cast<char*>(path);
        for (size_t i = 1; i <= count; ++i) vector_[i] = const_cast<char*>(va_arg(args, const char*));
    }

    explicit operator bool() const { return vector_ != nullptr; }
    char* const* get() const { return vector_.get(); }

private:
    std::unique_ptr<char*[], FreeDeleter> vector_;
};
