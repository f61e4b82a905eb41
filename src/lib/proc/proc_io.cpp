// Reads and writes that survive a signal arriving mid-call and do not
// disturb the caller's errno.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/errors/errors.h"
#include "lib/proc/proc.h"

KEST_LOG_TAG("lib/proc/proc_io");

namespace {
// Each call is made at most three times; only a failure with errno EINTR leads to another try.
constexpr int kTries = 3;
}

char* VLIBCProcFgets(char* buffer, int size, FILE* stream) {
    if (size < 1 || stream == nullptr || buffer == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int savedErrno = errno;
    char* line = nullptr;
    for (int i = 0; i < kTries; ++i) {
        // Cleared first so an EINTR left over from before the call cannot cause a retry after an
        // end of file.
        errno = 0;
        line = fgets(buffer, size, stream);
        if (line == buffer || errno != EINTR) break;
    }
    // Restored on every path, so the cause of a null return cannot be read from errno.
    errno = savedErrno;
    return line;
}

ssize_t VLIBCProcWrite(int fd, const void* buffer, size_t length) {
    if (buffer == nullptr || length == 0 || fd < 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const int savedErrno = errno;
    ssize_t written = -1;
    for (int i = 0; i < kTries; ++i) {
        errno = 0;
        written = write(fd, buffer, length);
        // A short count is returned as it is; only -1 with EINTR is tried again.
        if (written != -1 || errno != EINTR) break;
    }
    errno = savedErrno;
    return written;
}
