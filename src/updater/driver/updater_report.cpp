/*
 * Writes the updater's three report files: a progress entry, a key/value message and a timestamped
 * log line. Progress goes through UPDTFileWriteLocked, which reopens the existing file without
 * truncating it, takes an exclusive flock and writes from offset 0, so each entry overwrites the
 * one before. Message and log writes are handed to the shared file and error helpers.
 */
#include "updater/driver/updater_report.h"

#include <fcntl.h>
#include <sys/file.h>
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
}  // namespace

// Results: -1 when the file can neither be opened nor created, -2 when the lock is not taken, -3
// on a short write, 0 otherwise.
int UPDTFileWriteLocked(const char* path, const char* text, bool wait) {
    // The progress file lives in /tmp: never follow a link planted there.
    UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Reached only when the first open failed. Only a freshly created file is truncated, so an
    // existing one is never cleared before its lock is held.
    if (!fd) fd.reset(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return -1;

    bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    // With wait there are up to 20 more tries, 337 µs apart, so about 6.7 ms at most. Without wait
    // there is a single try.
    for (int retry = 0; !locked && wait && retry < kLockRetries; ++retry) {
        locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(kLockPauseUs);
    }
    if (!locked) return -2;

    const size_t len = strlen(text);
    // Nothing truncates the file, so bytes past len from a longer earlier write stay in it.
    const ssize_t written = pwrite(fd.get(), text, len, 0);
    flock(fd.get(), LOCK_UN);
    return written == static_cast<ssize_t>(len) ? 0 : -3;
}

void UPDTProgressWrite(char stage, int value) {
    // Only the top is clamped: a negative value is written as it is, and the write's result is
    // dropped.
    if (value > 100) value = 100;
    char entry[32];
    // The trailing spaces cover leftovers. "P:100:" plus six spaces is 12 bytes; a later "P:5:"
    // plus six is 10, leaving only old spaces behind.
    snprintf(entry, sizeof entry, "%c:%d:      ", stage, value);
    UPDTFileWriteLocked(kProgressFile, entry, true);
}

int UPDTMessageWrite(const char* key, const char* value) {
    return VLIBCFileSetKeyValue(kMessageFile, key, value, "%s=\"%s\"\n");
}

void UPDTLogWrite(const char* text) {
    if (text == nullptr) return;
    // 24 bytes cover the 19-character stamp, the tab and the terminator; snprintf cuts anything
    // longer.
    const size_t size = strlen(text) + 24;
    std::unique_ptr<char[]> line(new (std::nothrow) char[size]);
    if (!line) return;

    // The stamp stays empty when the time cannot be read or converted, so the line then starts
    // with the tab alone.
    char stamp[24] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    VLIBCErrorLogSet(kUpdateLogFile, line.get());
}
