// Scopes for the paired resources used all over the program: a descriptor, a
// stdio stream, a directory stream, a malloc'ed block. Each is released on
// every path out of its scope.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;
// A malloc'ed text (strdup and the like).
using UniqueCString = std::unique_ptr<char, FreeDeleter>;

// A file name to remove at the end of the scope unless it was kept: a
// temporary that must not outlive a failure.
class TempNameScope {
public:
    explicit TempNameScope(const char* name) : name_(name) {}
    TempNameScope(const TempNameScope&) = delete;
    TempNameScope& operator=(const TempNameScope&) = delete;
    ~TempNameScope() {
        if (name_ != nullptr) unlink(name_);
    }
    // The name stays (renamed into place, or handed on).
    void Keep() { name_ = nullptr; }

private:
    const char* name_;
};
