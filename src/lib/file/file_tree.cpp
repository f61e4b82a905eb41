#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/errors/scoped.h"
#include "lib/file/file.h"

namespace {

// Deeper trees than this are not ours to have made: refused, not walked, so a
// planted tree cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// The mount `name` (in the directory `dir`) belongs to, links not followed:
// the mount id where the kernel gives one, else the device.
bool MountOf(int dir, const char* name, uint64_t* mount) {
    struct statx sx {};
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) return false;
    *mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : makedev(sx.stx_dev_major, sx.stx_dev_minor);
    return true;
}

// Removes `name` in the directory `parent`, which belongs to `mount`. Every
// step goes through the parent's descriptor and O_NOFOLLOW, so an entry
// swapped for a link while the walk runs is unlinked as a link, never
// followed; and a directory of another file system (a partition still mounted
// there) is never entered: its files are not this tree's to remove.
bool RemoveEntry(int parent, const char* name, int depth, uint64_t mount) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    if (depth >= kMaxDepth) return false;
    uint64_t own = 0;
    if (!MountOf(parent, name, &own) || own != mount) return false;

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
        removed = RemoveEntry(dirfd(dir.get()), entry->d_name, depth + 1, mount) && removed;
    }
    dir.reset();
    return removed && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

RootDirectory ClearUnlessRootDirectory(const char* path) {
    if (path == nullptr || *path == '\0') return RootDirectory::kFailed;
    // The parent is opened as it stands (it is the caller's fixed location);
    // only the last component is treated as hostile.
    const std::string full(path);
    const size_t slash = full.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd || name.empty()) return RootDirectory::kFailed;

    struct stat st {};
    if (fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? RootDirectory::kAbsent : RootDirectory::kFailed;
    uint64_t parentMount = 0;
    uint64_t ownMount = 0;
    if (!MountOf(parentFd.get(), ".", &parentMount) || !MountOf(parentFd.get(), name.c_str(), &ownMount))
        return RootDirectory::kFailed;
    // A file system still mounted here (busy, or it would have been unmounted)
    // is neither a place to use nor anything to clear.
    if (ownMount != parentMount) return RootDirectory::kFailed;
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return RootDirectory::kReady;
    }
    return RemoveEntry(parentFd.get(), name.c_str(), 0, parentMount) ? RootDirectory::kCleared
                                                                      : RootDirectory::kFailed;
}
