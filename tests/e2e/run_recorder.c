// Preloaded into the updater of an update scenario: notes every progress entry
// the updater writes (the file itself keeps only the last one) and the working
// directory it holds when it exits (gone with the process otherwise). No
// ptrace, so LeakSanitizer still runs. Only the updater process itself notes
// anything: the preload is taken out of the environment its children get, and
// a forked child is told apart by its process id.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static char record[PATH_MAX];
static pid_t owner;

static void note(const char* kind, const char* text, size_t len) {
    const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    dprintf(fd, "%s %.*s\n", kind, (int)len, text);
    close(fd);
}

__attribute__((constructor)) static void start(void) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    base = base != NULL ? base + 1 : exe;
    const char* path = getenv("KEST_RUN_RECORD");
    // Wrappers (a shell, strace) keep the preload for the updater they start.
    if (strcmp(base, "updater") != 0 || path == NULL || strlen(path) >= sizeof record) return;
    strcpy(record, path);
    owner = getpid();
    unsetenv("LD_PRELOAD");
    unsetenv("KEST_RUN_RECORD");
}

__attribute__((destructor)) static void finish(void) {
    if (owner == 0 || owner != getpid()) return;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != NULL) note("cwd", cwd, strlen(cwd));
    else note("cwd", "?", 1);
}

static int is_progress_file(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    return strcmp(target, "/tmp/update.progress") == 0;
}

static void note_progress(int fd, const void* buf, ssize_t written) {
    if (owner == 0 || owner != getpid() || written <= 0 || !is_progress_file(fd)) return;
    // "P:40:      ": the letter and the value, up to the second colon.
    const char* text = buf;
    const char* first = memchr(text, ':', (size_t)written);
    const char* second = first != NULL ? memchr(first + 1, ':', (size_t)(text + written - first - 1)) : NULL;
    const size_t len = second != NULL ? (size_t)(second - text) : (size_t)written;
    note("progress", text, len);
}

// pwrite and pwrite64 are the same call under two names; both are taken.
#define RECORDING_PWRITE(name)                                                                 \
    ssize_t name(int fd, const void* buf, size_t count, off_t offset) {                        \
        static ssize_t (*real)(int, const void*, size_t, off_t);                               \
        if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, #name); \
        const ssize_t written = real(fd, buf, count, offset);                                  \
        note_progress(fd, buf, written);                                                       \
        return written;                                                                        \
    }
RECORDING_PWRITE(pwrite)
RECORDING_PWRITE(pwrite64)

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const ssize_t written = real(fd, buf, count);
    note_progress(fd, buf, written);
    return written;
}
