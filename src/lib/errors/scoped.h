// Scopes for the paired resources used all over the program: a descriptor, a
// stdio stream, a directory stream. Each closes on every path out of its scope.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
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

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f) : f_(f) {}
    UniqueFile(UniqueFile&& other) noexcept : f_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { reset(); }

    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() { return std::exchange(f_, nullptr); }
    void reset(FILE* f = nullptr) {
        if (f_ != nullptr) fclose(f_);
        f_ = f;
    }

private:
    FILE* f_ = nullptr;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* d) : d_(d) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() {
        if (d_ != nullptr) closedir(d_);
    }
    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }

private:
    DIR* d_;
};
