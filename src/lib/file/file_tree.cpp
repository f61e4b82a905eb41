#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/errors/scoped.h"
#include "lib/file/file.h"

namespace {

// Deeper trees than this are not ours to have made: refused, not walked, so a
// planted tree cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Removes `name` in the directory `parent`. Every step goes through the
// parent's descriptor and O_NOFOLLOW, so an entry swapped for a link while the
// walk runs is unlinked as a link, never followed.
bool RemoveEntry(int parent, const char* name, int depth) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    if (depth >= kMaxDepth) return false;

    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return false;
    }
    bool removed = true;
    while (dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        removed = RemoveEntry(dirfd(dir.get()), entry->d_name, depth + 1) && removed;
    }
    dir.reset();
    return removed && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

RootDirectory ClearUnlessRootDirectory(const char* path) {
    if (path == nullptr || *path == '\0') return RootDirectory::kFailed;
    struct stat st {};
    if (lstat(path, &st) != 0) return errno == ENOENT ? RootDirectory::kAbsent : RootDirectory::kFailed;
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return RootDirectory::kReady;
    }
    // The parent is opened as it stands (it is the caller's fixed location);
    // only the last component is treated as hostile.
    const std::string full(path);
    const size_t slash = full.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd || name.empty()) return RootDirectory::kFailed;
    return RemoveEntry(parentFd.get(), name.c_str(), 0) ? RootDirectory::kCleared : RootDirectory::kFailed;
}
