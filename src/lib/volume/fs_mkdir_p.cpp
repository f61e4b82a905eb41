// Creating a directory path component by component, with the owner and mode
// the caller asks for on every directory it had to create.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("fs_mkdir_p");

namespace {

// Bypasses the umask for exactly the scope, so that a mode asked for is the
// mode the directories get.
class UmaskScope {
public:
    explicit UmaskScope(bool active) : active_(active), saved_(active ? umask(0) : 0) {}
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;
    ~UmaskScope() {
        if (active_) umask(saved_);
    }

private:
    bool active_;
    mode_t saved_;
};


bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int KESTFSMkdirP(const char* path, const char** end, int replace, int uid, int gid, int mode) {
    if (path == nullptr || *path == '\0') {
        KLOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", path == nullptr ? "((void *)0) != szPath" : "0 != *szPath",
             0);
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueCString copy(strdup(path));
    if (!copy) {
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const bool reown = uid != -1 || gid != -1;
    const uid_t owner = uid != -1 ? static_cast<uid_t>(uid) : geteuid();
    const gid_t group = gid != -1 ? static_cast<gid_t>(gid) : getegid();
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode) & 07777;
    UmaskScope umaskScope(mode != -1);

    char* s = copy.get();
    size_t i = 0;
    while (s[i] == '/') ++i;  // a leading "/" belongs to the first prefix
    while (true) {
        size_t e = i;
        while (s[e] != '\0' && s[e] != '/') ++e;
        size_t next = e;
        while (s[next] == '/') ++next;
        const bool last = s[next] == '\0';  // a trailing "/" ends the walk as well

        const char saved = s[e];
        s[e] = '\0';
        const auto fail = [&](int code, int err) {
            VLIB_ERR_SET(code);
            if (end != nullptr) *end = path + e;
            errno = err;
            return -1;
        };

        struct stat st {};
        const bool exists = stat(s, &st) == 0;
        if (!exists || !S_ISDIR(st.st_mode)) {
            if (exists && replace == 0) {
                return last ? fail(VLIB_ERR_EXISTS, EEXIST) : fail(VLIB_ERR_NOT_DIRECTORY, ENOTDIR);
            }
            if (exists) unlink(s);
            if (mkdir(s, dirMode) != 0) {
                const int err = errno;
                if (!IsDirectory(s)) return fail(VLIB_ERR_MKDIR, err);
            } else if (reown && chown(s, owner, group) != 0) {
                return fail(VLIB_ERR_MKDIR, errno);
            }
        }
        s[e] = saved;
        if (last) break;
        i = next;
    }
    if (end != nullptr) *end = path + strlen(path);
    return 0;
}
