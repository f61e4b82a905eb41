// Replacing a file so that readers see the old content or the new, never a
// part, and a crash at any point leaves one of the two on disk.
#pragma once

#include <cstdio>
#include <functional>

// The temporary a replacement is written to.
struct ReplacementFile {
    FILE* stream;          // open for writing, empty
    const char* tempName;  // its name, for log lines
};

// int ReplaceFileAtomically(const char* path, const std::function<bool(const ReplacementFile&)>& write)
//
// Creates the temporary "<path>.XXXXXX" beside `path` (O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC, mode 0600: a name planted there, a link included, is never opened),
// lets `write` fill it and set the mode and owner the file needs, then flushes,
// fsyncs and closes it (each step checked), renames it over `path` and fsyncs
// the directory, so the new name is on disk too.
// 0 on success. -1 on any failure, with the temporary removed and `path` as it
// was (a failed fsync of the directory only: the rename is done but not known
// to be durable). The last-error record is VLIB_ERR_OPEN, VLIB_ERR_WRITE or
// VLIB_ERR_RENAME; when `write` returns false it has set the record itself.
int ReplaceFileAtomically(const char* path, const std::function<bool(const ReplacementFile&)>& write);

// void RemoveStaleReplacements(const char* path)
//
// Removes what replacements of `path` cut short by a crash or a power cut
// left beside it: regular files of this process's user named as
// ReplaceFileAtomically names its temporaries ("<name>." and six letters or
// digits), never a link or another user's file; the directory is fsynced when
// something went. Only for a path no other writer replaces at the same time.
void RemoveStaleReplacements(const char* path);

// int SyncFolderOf(const char* path)
//
// fsyncs the folder that holds `path`'s name ("." for a bare name), so that
// the names made, renamed or removed in it are on the disk. 0, or the errno of
// the open or the sync that failed.
int SyncFolderOf(const char* path);
