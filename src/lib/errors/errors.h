// Last-error record of the platform library and the logging convention every
// module follows: each system-log line starts with "<tag>:<line> " and a
// library failure is appended as "[0x%04X <file>:<line>]".
#pragma once

#include <syslog.h>

#include <cstdint>

enum : int32_t {
    VLIB_ERR_BUFFER_TOO_SMALL = 0x0100,
    VLIB_ERR_OUT_OF_MEMORY = 0x0200,
    VLIB_ERR_FILE_NOT_FOUND = 0x0700,
    VLIB_ERR_EXISTS = 0x0800,
    VLIB_ERR_OPEN = 0x0900,
    VLIB_ERR_WRITE = 0x0B00,
    VLIB_ERR_BAD_PARAMETERS = 0x0D00,
    VLIB_ERR_KEY_NOT_FOUND = 0x2000,
    VLIB_ERR_STAT = 0x2700,
    VLIB_ERR_RENAME = 0x2800,
    VLIB_ERR_CHILD = 0x2A00,
    VLIB_ERR_MKDIR = 0x3C00,
    VLIB_ERR_BAD_CONTENT = 0x4000,
    VLIB_ERR_SYSTEM_CALL = 0x8100,
    VLIB_ERR_VOLUME_INFO = 0x8300,
    VLIB_ERR_FORK = 0x9700,
    VLIB_ERR_NOT_DIRECTORY = 0xA100,
    VLIB_ERR_DUMP_TOO_SMALL = 0xBF00,
    VLIB_ERR_NOT_PROC_STREAM = 0xE300,
    VLIB_ERR_VOLUME_TABLE = 0xF100,
};

void VLIBCErrSet(int32_t code, const char* file, int32_t line);
int32_t VLIBCErrGet();
const char* VLIBCErrFileGet();
int32_t VLIBCErrLineGet();

// Appends `text` and a line end to `path`, flushed and synced. 0 or -1.
int VLIBCErrorLogSet(const char* path, const char* text);

// Every source file names the tag its log lines and error records carry:
//   KEST_LOG_TAG("boot/boot_lock");
#define KEST_LOG_TAG(tag) [[maybe_unused]] static constexpr const char kLogTag[] = tag

// Records a library failure at the call site.
#define VLIB_ERR_SET(code) VLIBCErrSet((code), kLogTag, __LINE__)

// Logs a system-log line; `fmt` is the system's own text and begins with "%s:%d ".
#define KLOG(prio, fmt, ...) syslog((prio), fmt, kLogTag, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The three values that fill a "[0x%04X %s:%d]" tail, read right after a failed call.
#define VLIB_ERR_ARGS \
    static_cast<unsigned>(VLIBCErrGet()), (VLIBCErrFileGet() ? VLIBCErrFileGet() : ""), VLIBCErrLineGet()
