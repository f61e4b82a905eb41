/*
 * Keeps a per-thread last-error record (code, source tag, line) that VLIB_ERR_SET fills and the
 * getters read, and appends text lines to an error log.
 */
#include "lib/errors/errors.h"

#include <unistd.h>

#include <cstdio>

#include "lib/errors/scoped.h"

KEST_LOG_TAG("lib/errors/errors");

namespace {
struct ErrRecord {
    int32_t code = 0;
    const char* file = nullptr;
    int32_t line = 0;
};
// Per thread: a thread that never set it reads code 0 and a null file.
thread_local ErrRecord gRecord;
}  // namespace

void VLIBCErrSet(int32_t code, const char* file, int32_t line) {
    gRecord = ErrRecord{code, file, line};
}

int32_t VLIBCErrGet() { return gRecord.code; }
const char* VLIBCErrFileGet() { return gRecord.file; }
int32_t VLIBCErrLineGet() { return gRecord.line; }

int VLIBCErrorLogSet(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueFile out(fopen(path, "a+"));
    if (!out) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    if (fprintf(out.get(), "%s", text) < 0 || fputs("\n", out.get()) == EOF) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    // Flushing first puts the text in the kernel so fsync can write it to disk.
    fflush(out.get());
    fsync(fileno(out.get()));
    return 0;
}
