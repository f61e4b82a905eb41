// Running other programs: with an argument list and waiting for the exit
// code, forking with child-side preparations, and reading a program's output
// through a pipe. Failures are reported through the last-error record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <utility>

// Preparations done in the child right after a fork, in this order:
// RESET_NICE, PATH_ONLY_ENV, DROP_LOCKS, NULL_STDIO, NEW_SESSION, CHDIR_ROOT.
enum : uint32_t {
    PROC_FORK_NULL_STDIO = 0x01,     // descriptors 0, 1, 2 on /dev/null
    PROC_FORK_DROP_LOCKS = 0x02,     // let go of the lock files the parent holds
    PROC_FORK_PATH_ONLY_ENV = 0x08,  // environment reduced to PATH
    PROC_FORK_CHDIR_ROOT = 0x10,     // working directory "/"
    PROC_FORK_NEW_SESSION = 0x20,    // leave the caller's terminal and process group
    PROC_FORK_RESET_NICE = 0x80,     // nice value 0
};

// Flushes every output stream, forks and prepares the child as `flags` say.
// Parent: the child's id; child: 0; -1 when the fork failed.
pid_t VLIBCProcFork(uint32_t flags);

// Runs `path` with the arguments that follow (ended by a null; the program
// gets `path` itself as argv[0]) and waits for it. The exit code 0..255
// (255 also when the program could not be executed), or -1 when the fork
// failed or the program was ended by a signal.
int VLIBCProcExecl(const char* path, uint32_t flags, ...) __attribute__((sentinel));

// VLIBCProcExecl with the child detached from the caller's terminal, standard
// streams, environment and working directory. The argument list ends at the
// first null.
int VLIBCProcExeclDetached(const char* path, const char* arg1 = nullptr, const char* arg2 = nullptr,
                           const char* arg3 = nullptr, const char* arg4 = nullptr);

// Forks with the child's standard streams on /dev/null; output buffers are not
// flushed first. Parent: the child's id; child: 0; -1 on failure.
pid_t VLIBCProcForkCloseIO();

// Starts `path` with its standard output on a pipe and returns a stream that
// reads it. `mode` must be "r". The program's standard input and error are
// /dev/null, and it does not inherit other streams opened this way.
FILE* VLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
// The same with a ready argument vector (element 0 included, null-terminated).
FILE* VLIBCProcPopenV(const char* path, const char* mode, char* const argv[]);

// Closes a stream of VLIBCProcPopen and waits for its program. The raw wait
// status (exit code in bits 8..15), 0 when the program was already reaped
// elsewhere, -1 for a stream not opened by VLIBCProcPopen or closed already.
int VLIBCProcPclose(FILE* stream);

// fgets and write(2) that retry an interrupted call (three tries in all) and
// leave errno as it was before the call.
char* VLIBCProcFgets(char* buffer, int size, FILE* stream);
ssize_t VLIBCProcWrite(int fd, const void* buffer, size_t length);

// Registers the handler that frees the process-stream list's lock in every
// forked child, so a fork taken while another thread held it cannot leave the
// child waiting forever. Called once at start-up.
void VLIBCProcForkHandlerRegister();

// A VLIBCProcPopen stream bound to a scope: closed and its program waited for
// on every path out.
class ProcStream {
public:
    explicit ProcStream(FILE* stream) : stream_(stream) {}
    ProcStream(const ProcStream&) = delete;
    ProcStream& operator=(const ProcStream&) = delete;
    ~ProcStream() { close(); }

    FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // Closes now; the raw wait status of VLIBCProcPclose, -1 when nothing was open.
    int close() {
        FILE* stream = std::exchange(stream_, nullptr);
        return stream != nullptr ? VLIBCProcPclose(stream) : -1;
    }

private:
    FILE* stream_;
};
