// Scopes for the paired resources used all over the program: a descriptor, a
// stdio stream, a directory stream, a malloc'ed block, guarded memory, a
// temporary name, a scratch list in /tmp, the saved working directory. Each is
// released on every path out of its scope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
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

// libsodium's guarded memory (sodium_malloc), wiped and unmapped at the end.
struct SodiumFree {
    void operator()(unsigned char* p) const { sodium_free(p); }
};
using UniqueSodiumBuffer = std::unique_ptr<unsigned char, SodiumFree>;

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

// A list that shell commands append to, under a fixed name in /tmp. A file or
// link left under that name is removed first, and this process creates the
// list itself, exclusively and without following links, before the first
// append: a link planted in between makes the creation fail instead of
// redirecting the list, and /tmp's sticky bit keeps others from swapping the
// file afterwards. Removed again at the end of the scope.
class ScratchList {
public:
    explicit ScratchList(const char* path) : path_(path) { unlink(path_); }
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    ~ScratchList() { unlink(path_); }

    const char* path() const { return path_; }
    bool created() const { return created_; }
    // False with errno set when the name is taken (a planted link included).
    bool Create() {
        UniqueFd fd(open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        created_ = static_cast<bool>(fd);
        return created_;
    }

private:
    const char* path_;
    bool created_ = false;
};

// The working directory at the start of the scope, gone back to at its end.
// Held open, so a directory renamed or made unreachable by path meanwhile is
// still the one returned to.
class SavedDirScope {
public:
    SavedDirScope() : dir_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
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

private:
    UniqueFd dir_;
    bool returned_ = false;
};
