// Growable line buffers for getline(), freed with their scope.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;

    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(data); }

    // The next whole line of `in` with its "\n"; its length, or -1 at the end.
    ssize_t Read(FILE* in) { return getline(&data, &capacity, in); }

    // A NUL-terminated copy of `size` bytes; false when out of memory.
    bool Assign(const char* bytes, size_t size) {
        if (size + 1 > capacity) {
            char* grown = static_cast<char*>(realloc(data, size + 1));
            if (grown == nullptr) return false;
            data = grown;
            capacity = size + 1;
        }
        memcpy(data, bytes, size);
        data[size] = '\0';
        return true;
    }
};
