// Scopes for the paired resources used all over the program: a descriptor, a
// stdio stream, a directory stream, a malloc'ed block, guarded memory, a
// temporary name, a scratch list in /tmp, the saved working directory. Each is
// released on every path out of its scope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

// A block of libsodium's guarded memory (sodium_malloc), wiped and unmapped
// with its scope.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size)
        : data_(static_cast<unsigned char*>(sodium_malloc(size))), size_(data_ != nullptr ? size : 0) {}
    GuardedBytes(GuardedBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    GuardedBytes& operator=(GuardedBytes&& other) noexcept {
        if (this != &other) {
            sodium_free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { sodium_free(data_); }

    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    // Hands the block to a caller that frees it with sodium_free.
    unsigned char* release() {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    unsigned char* data_;
    size_t size_;
};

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

// A list that shell commands append to, in /tmp under a unique name made from
// `prefix` by mkostemp: whatever someone planted under a fixed name can
// neither redirect the list nor make its creation fail. Created on demand,
// removed at the end of the scope.
class ScratchList {
public:
    explicit ScratchList(const char* prefix) : prefix_(prefix) {}
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    ~ScratchList() {
        if (created()) unlink(path_.c_str());
    }

    // The list's name once created; the prefix before.
    const char* path() const { return created() ? path_.c_str() : prefix_; }
    bool created() const { return !path_.empty(); }
    // False with errno set when no list could be made.
    bool Create() {
        std::string name = std::string(prefix_) + ".XXXXXX";
        UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
        if (!fd) return false;
        // 0644 as before: the recovery copy keeps the list's mode.
        if (fchmod(fd.get(), 0644) != 0) {
            const int saved = errno;
            unlink(name.c_str());
            errno = saved;
            return false;
        }
        path_ = std::move(name);
        return true;
    }

private:
    const char* prefix_;
    std::string path_;
};

// The working directory at the start of the scope, gone back to at its end.
// Held open, so a directory renamed or made unreachable by path meanwhile is
// still the one returned to. Opened for reading: a directory the run may not
// read is no place to start an update from.
class SavedDirScope {
public:
    SavedDirScope() : dir_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    SavedDirScope(const SavedDirScope&) = delete;
    SavedDirScope& operator=(const SavedDirScope&) = delete;
    ~SavedDirScope() { Return(); }

    // False when the working directory could not be opened: nothing to return to.
    bool saved() const { return static_cast<bool>(dir_); }
    // Goes back now; true when the working directory is the saved one again.
    // Later calls (and the end of the scope) do nothing and repeat the answer.
    bool Return() {
        if (dir_) {
            returned_ = fchdir(dir_.get()) == 0;
            dir_.reset();
        }
        return returned_;
    }

    // Lets the saved directory go without going back to it.
    void Close() { dir_.reset(); }

private:
    UniqueFd dir_;
    bool returned_ = false;
};
