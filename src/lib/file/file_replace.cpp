/*
 * Writes a file's new content to a temporary beside it and renames that over the old name, and
 * tidies up temporaries a crash left behind. ReplaceFileAtomically drives the sequence: create the
 * temporary with mkostemp, hand its stream to the caller's writer, flush, fsync, close, rename,
 * then call SyncFolderOf on the directory. RemoveStaleReplacements recognises the same
 * "<name>.XXXXXX" shape through IsTemporaryOf, so it removes only what such a replacement could
 * have left.
 */
#include "lib/file/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"

KEST_LOG_TAG("lib/file/file_replace");

namespace {

// The directory that holds `path`'s name: "." for a bare name, "/" for "/x".
std::string DirectoryOf(const std::string& path) {
    // For example, "a/b.conf" gives "a", "/x" gives "/" and "x" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkostemp's six characters.
bool IsTemporaryOf(std::string_view entry, std::string_view base) {
    // For base "conf", an entry must be 11 characters, "conf." followed by six letters or digits,
    // such as "conf.a1B2c3".
    if (entry.size() != base.size() + 7 || entry.substr(0, base.size()) != base || entry[base.size()] != '.')
        return false;
    const std::string_view suffix = entry.substr(base.size() + 1);
    return std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void RemoveStaleReplacements(const char* path) {
    if (path == nullptr || path[0] == '\0') return;
    const std::string full(path);
    const size_t slash = full.rfind('/');
    const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    UniqueFd dir(open(DirectoryOf(full).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    // fdopendir takes over the descriptor it is given, so the listing uses a duplicate and `dir`
    // stays open for fstatat and unlinkat.
    UniqueFd listed(dup(dir.get()));
    UniqueDir entries(listed ? fdopendir(listed.get()) : nullptr);
    if (!entries) return;
    listed.release();
    bool removed = false;
    while (const dirent* entry = readdir(entries.get())) {
        if (!IsTemporaryOf(entry->d_name, base)) continue;
        struct stat st {};
        if (fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        // A single successful unlink is enough to trigger the directory fsync below.
        removed = unlinkat(dir.get(), entry->d_name, 0) == 0 || removed;
    }
    if (removed) fsync(dir.get());
}

int ReplaceFileAtomically(const char* path, const std::function<bool(const ReplacementFile&)>& write) {
    if (path == nullptr || path[0] == '\0') {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string tempName = std::string(path) + ".XXXXXX";
    UniqueFd fd(mkostemp(tempName.data(), O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // Until Keep is called, leaving this scope removes the temporary, so every early return below
    // cleans it up.
    TempNameScope temp(tempName.c_str());
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (!write(ReplacementFile{out.get(), tempName.c_str()})) return -1;

    // The data reaches the disk before the rename, so the name never points to a file whose
    // content is not yet durable.
    const bool synced = fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    if (fclose(out.release()) != 0 || !synced) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (rename(tempName.c_str(), path) != 0) {
        VLIB_ERR_SET(VLIB_ERR_RENAME);
        return -1;
    }
    // After the rename the temporary name no longer exists; Keep stops the scope from unlinking
    // whatever might take that name next.
    temp.Keep();
    if (SyncFolderOf(path) != 0) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}

int SyncFolderOf(const char* path) {
    const UniqueFd dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Returns the errno of whichever failed, the open or the fsync.
    if (!dir || fsync(dir.get()) != 0) return errno;
    return 0;
}
