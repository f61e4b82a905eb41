// The appliance's key=value configuration files, and the small file and
// directory helpers used on the same files.
//
// Grammar: lines end in "\n" (the last may not). A line whose first character
// is ';' or '#' is a comment. Any other line's key part is its first non-empty
// piece when cut at '=', its value part the rest after that '='; both are
// compared trimmed (VLIBCStrTrimSpace). The first line carrying a key decides.
// A line starting with '[' whose last non-blank character is ']' is a section
// header; only VLIBCFileEnumSection looks at sections.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/list/list.h"

// Value of `key` in `path`, trimmed, into `buffer` (null with size 0 asks for
// the length only). Returns the value's length including its NUL, 0 when the
// key is absent or has no value, -1 on error (a value that does not fit leaves
// the buffer untouched: VLIB_ERR_BUFFER_TOO_SMALL).
int VLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);

// Sets `key` to `value` in `path` with `format` (null: "%s=%s\n"), replacing
// the first line carrying the key and dropping later ones, or appending the
// pair. The file is rewritten through a temporary file in its directory and a
// rename, keeping its owner, group and mode; a missing file is created.
// Returns 1, or -1 with the file unchanged.
int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);

// 1 when the value of `key` equals `expected` ignoring case, 0 when it differs
// or the file cannot be read, `absent` when the key is not there.
int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absent);

// 1 when `line` carries `key`. The '=' ending the key part becomes a NUL.
int VLIBCFileLineKeyMatch(char* line, const char* key);

// Pushes the name of every section header of `path`. Returns the list's item
// count, or -1.
int VLIBCFileEnumSection(const char* path, SzList** list);

inline constexpr int ENUM_DIR_DIRS = 0x40;
inline constexpr int ENUM_DIR_FILES = 0x80;

// Pushes the names of the entries of `dir` of the kinds in `flags` (neither
// bit: both) whose names contain `pattern` (null: any). Returns the list's
// item count, or -1.
int VLIBCFileEnumDir(const char* dir, const char* pattern, SzList** list, int flags);

// 1 when `pattern` occurs in `name` and `name` does not start with ';' or '#'.
int VLIBCFileLineMatch(const char* name, const char* pattern, int flags);

// Pushes the lines of `path`, each with its "\n", in pieces of at most 1023
// bytes. 0 when the whole file was read, else -1.
int VLIBCFileReadLines(const char* path, SzList** list);

// 1 when `path` names a regular file (links followed), else 0.
int VLIBCFileIsRegular(const char* path);

// True when something is at `path`, a link counting as itself (not followed).
bool PathPresent(const char* path);

// True when lstat finds something owned by root at `path`, of any kind, and
// not a second name (hard link) of a file.
bool PathPresentOfRoot(const char* path);

// True when lstat finds a regular file at `path` (a link counts as a link).
bool IsRegularFileNoFollow(const char* path);

// True when lstat finds a regular file owned by root at `path`, with no other
// name: anyone may create files (and links to root's files) under /tmp, so a
// marker or script there is trusted only so.
bool IsRegularFileOfRoot(const char* path);

// What stood at a path that only root may write: a folder the updater mounts
// on or restores from, where a link or a folder another user can change would
// redirect what it writes or reads.
enum class RootDirectory {
    kReady,    // a directory of root that neither group nor others may write
    kAbsent,   // nothing there
    kCleared,  // something else was there and has been removed
    kFailed,   // something else is there and could not be removed, or a file system is mounted there
};

// Leaves a directory of root that nobody else may write as it is; removes
// anything else at `path` (a whole tree, entries unlinked where they stand,
// links never followed). The caller then makes the directory it needs.
RootDirectory ClearUnlessRootDirectory(const char* path);

// Per-thread table of the library's named lock files under
// "/run/kestsdk/lock/"; ends with an entry whose bit is 0.
struct LockFileEntry {
    FILE* stream;  // null while not held
    const char* path;
    uint32_t bit;
    int hold_count;
    int mode;  // flock operation held
};
LockFileEntry* VLIBCFileLockTableGet();

// Closes every held lock stream of the calling thread's table and forgets the
// holds: what a child must do so it never keeps its parent's locks.
void VLIBCFileLockTableDrop();

// Registers VLIBCFileLockTableDrop to run in every forked child. 0, or -1
// (logged) when the handler cannot be registered.
int VLIBCFileLockTableForkHandlerRegister();
