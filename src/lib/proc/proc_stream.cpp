// Programs read through a pipe, and the process-wide list of their streams
// that lets each new child close the pipes of the others.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "lib/proc/proc_argv.h"
#include "lib/proc/proc_spawn.h"
#include "lib/proc/proc_stream_lock.h"

KEST_LOG_TAG("lib/proc/proc_stream");

namespace {

// One started program: the stream handed to the caller, its descriptor, and the child pid that
// VLIBCProcPclose waits for. Records form a singly linked list headed by gListHead, newest first.
struct ProcStreamRecord {
    FILE* stream;
    int fd;  // kept apart from the stream so a child never touches stdio state
    pid_t pid;
    ProcStreamRecord* next;
};

// 0 when free and 1 when held. It guards gListHead, and every change to the list is made between
// ProcStreamListLock and ProcStreamListUnlock.
std::atomic<uint32_t> gListLock{0};
ProcStreamRecord* gListHead = nullptr;

constexpr int kSpinsBeforeYield = 65536;

// Runs in the child of every fork: a fork made while the lock is held leaves the child's copy
// held, with no thread there to release it.
void ReleaseListLockInChild() { gListLock.store(0, std::memory_order_release); }

// Runs in the forked child: its standard output is the pipe, the rest is
// /dev/null, and no other program's pipe stays open in it.
[[noreturn]] void StartReader(const char* path, char* const argv[], int writeEnd) {
    // The pipe was made with O_CLOEXEC; dup2 gives stdout a copy without that flag, and the
    // original write end closes itself at execv. When the write end already is stdout, dup2
    // changes nothing, so the flag is cleared with fcntl instead.
    if (writeEnd != STDOUT_FILENO) {
        dup2(writeEnd, STDOUT_FILENO);
    } else if (fcntl(STDOUT_FILENO, F_SETFD, 0) == -1) {
        KLOG(LOG_ERR, "%s:%d fcntl failed, %m");
    }
    // If /dev/null cannot be opened, standard input and error stay as inherited.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    // The parent held the lock across the fork, so this copy of the list is whole. Descriptors 0
    // to 2 are skipped because they are now this child's own.
    for (const ProcStreamRecord* r = gListHead; r != nullptr; r = r->next) {
        if (r->fd > STDERR_FILENO) close(r->fd);
    }
    execv(path, argv);
    // _exit skips the parent's atexit handlers and stdio flushing that the child's copy would
    // otherwise run; 127 is the shell's code for a program that could not be run.
    _exit(127);
}

}  // namespace

// Spins on an atomic exchange, which returns the old value, and yields the processor after each
// kSpinsBeforeYield failures; it never gives up.
void ProcStreamListLock() {
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            if (gListLock.exchange(1, std::memory_order_acquire) == 0) return;
        }
        sched_yield();
    }
}

void ProcStreamListUnlock() { gListLock.store(0, std::memory_order_release); }

void VLIBCProcForkHandlerRegister() {
    // The function-local static makes the registration happen once, however often this is called.
    static const bool registered = pthread_atfork(nullptr, nullptr, ReleaseListLockInChild) == 0;
    (void)registered;
}

FILE* VLIBCProcPopenV(const char* path, const char* mode, char* const argv[]) {
    // Only reading the program's output is offered.
    if (path == nullptr || mode == nullptr || argv == nullptr || strcmp(mode, "r") != 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // O_CLOEXEC keeps both ends out of programs started elsewhere in the process until the read
    // end is made inheritable below.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        VLIB_ERR_SET(VLIB_ERR_SYSTEM_CALL);
        return nullptr;
    }
    const int readEnd = ends[0];
    const int writeEnd = ends[1];
    // Allocated before the fork so that running out of memory is reported before any program has
    // started.
    auto* record = new (std::nothrow) ProcStreamRecord{};
    if (record == nullptr) {
        close(readEnd);
        close(writeEnd);
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    // Holding the lock across the fork gives the child a list that no other thread is halfway
    // through changing.
    ProcStreamListLock();
    const pid_t pid = ForkPrepared({});
    if (pid == 0) StartReader(path, argv, writeEnd);
    record->pid = pid;
    ProcStreamListUnlock();

    // The parent's write end is closed whether or not the fork worked; without this, reads would
    // never see end of file after the program exits.
    close(writeEnd);
    if (pid < 0) {
        VLIB_ERR_SET(VLIB_ERR_FORK);
        close(readEnd);
        delete record;
        return nullptr;
    }
    // Programs started by other means (the shell runner) may inherit it; the
    // children started here close it themselves.
    if (fcntl(readEnd, F_SETFD, 0) == -1) KLOG(LOG_ERR, "%s:%d fcntl failed, %m");
    FILE* stream = fdopen(readEnd, "r");
    if (stream == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        close(readEnd);
        delete record;
        return nullptr;
    }
    record->stream = stream;
    record->fd = readEnd;

    // Linked only once the stream exists, so VLIBCProcPclose and later children see complete
    // records.
    ProcStreamListLock();
    record->next = gListHead;
    gListHead = record;
    ProcStreamListUnlock();
    return stream;
}

FILE* VLIBCProcPopen(const char* path, const char* mode, ...) {
    if (path == nullptr || mode == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    const ArgVector argv(path, args);
    va_end(args);
    if (!argv) {
        VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return VLIBCProcPopenV(path, mode, argv.get());
}

// Unlinks and frees the record of `stream` and closes the stream under the lock, then waits for
// the child outside it. A stream this file did not open gives -1 with VLIB_ERR_NOT_PROC_STREAM.
int VLIBCProcPclose(FILE* stream) {
    if (stream == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = -1;
    ProcStreamListLock();
    for (ProcStreamRecord** link = &gListHead; *link != nullptr; link = &(*link)->next) {
        ProcStreamRecord* record = *link;
        if (record->stream != stream) continue;
        fclose(stream);
        *link = record->next;
        pid = record->pid;
        delete record;
        break;
    }
    ProcStreamListUnlock();
    if (pid == -1) {
        VLIB_ERR_SET(VLIB_ERR_NOT_PROC_STREAM);
        return -1;
    }

    // An exited or signalled child returns its raw wait status, and kLost returns 0; kNotRun falls
    // through to the error below.
    const ChildStatus status = Child(pid).Wait();
    switch (status.end) {
    case ChildStatus::End::kExited:
    case ChildStatus::End::kSignaled: return status.WaitStatus();
    case ChildStatus::End::kLost: return 0;
    case ChildStatus::End::kNotRun: break;
    }
    VLIB_ERR_SET(VLIB_ERR_NOT_PROC_STREAM);
    return -1;
}
