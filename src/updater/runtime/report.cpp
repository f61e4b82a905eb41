#include "updater/runtime/report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"

KEST_LOG_TAG("updater_report");

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// The file at `path`, opened for writing. It lives in /tmp: a link is never
// followed, and a link, directory, FIFO or device planted at its name is no
// file the service reads entries from. It is removed and the file made afresh,
// so that what was planted (an "R:0" behind a link, say) cannot stand in for
// the run's own entries.
UniqueFd OpenEntryFile(const char* path) {
    UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
    const bool absent = !fd && errno == ENOENT;
    fd.reset();
    if (!absent && unlink(path) != 0 && rmdir(path) != 0) return fd;
    fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    return fd;
}
}  // namespace

int UPDTFileWriteLocked(const char* path, const char* text, bool wait) {
    UniqueFd fd = OpenEntryFile(path);
    if (!fd) return -1;

    bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && wait && retry < kLockRetries; ++retry) {
        locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(kLockPauseUs);
    }
    if (!locked) return -2;

    const size_t len = strlen(text);
    const ssize_t written = pwrite(fd.get(), text, len, 0);
    flock(fd.get(), LOCK_UN);
    return written == static_cast<ssize_t>(len) ? 0 : -3;
}

void UPDTProgressWrite(char stage, int value) {
    if (value > 100) value = 100;
    char entry[32];
    snprintf(entry, sizeof entry, "%c:%d:      ", stage, value);
    UPDTFileWriteLocked(kProgressFile, entry, true);
}

int UPDTMessageWrite(const char* key, const char* value) {
    return VLIBCFileSetKeyValue(kMessageFile, key, value, "%s=\"%s\"\n");
}

void UPDTLogWrite(const char* text) {
    if (text == nullptr) return;
    const size_t size = strlen(text) + 24;
    std::unique_ptr<char[]> line(new (std::nothrow) char[size]);
    if (!line) return;

    char stamp[24] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    VLIBCErrorLogSet(kUpdateLogFile, line.get());
}
