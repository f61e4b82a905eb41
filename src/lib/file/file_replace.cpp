#include "lib/file/file_replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"

KEST_LOG_TAG("lib/file/file_replace");

namespace {

// The directory that holds `path`'s name: "." for a bare name, "/" for "/x".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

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
    TempNameScope temp(tempName.c_str());
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (!write(ReplacementFile{out.get(), tempName.c_str()})) return -1;

    const bool synced = fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    if (fclose(out.release()) != 0 || !synced) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (rename(tempName.c_str(), path) != 0) {
        VLIB_ERR_SET(VLIB_ERR_RENAME);
        return -1;
    }
    temp.Keep();
    UniqueFd dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}
