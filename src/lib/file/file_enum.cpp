/*
 * Reads list-shaped data from files and directories into an SzList, and answers yes-or-no
 * questions about what stands at a path. The three list functions push onto a list the caller
 * already created and return its whole item count, items pushed before the call included; a
 * failure partway returns -1 and keeps what was pushed. The path tests split into stat, which
 * follows links, and lstat, which judges a link as itself; the root tests add OfRootAlone, so a
 * hard link to a file of root does not count.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/file/line_buffer.h"
#include "lib/list/list.h"

KEST_LOG_TAG("lib/file/file_enum");

namespace {

constexpr size_t kSectionLineMax = 1024;
constexpr int kReadPiece = 1024;

bool IsSectionHeader(const char* line) {
    if (line[0] != '[') return false;
    size_t end = strlen(line);
    while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    // Blanks and the line end are skipped before the check, so "[net] \n" has its end trimmed to 5
    // and line[4] is ']'.
    return line[end - 1] == ']';
}

// Opens the file a list operation reads; on failure the record says why and
// the scope is empty.
UniqueFile OpenListSource(const char* path, SzList** list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return UniqueFile();
    }
    // The 'e' mode flag of glibc opens with O_CLOEXEC, so a child that executes another program
    // does not inherit the stream.
    UniqueFile in(fopen(path, "re"));
    if (!in) VLIB_ERR_SET(VLIB_ERR_OPEN);
    return in;
}

}  // namespace

int VLIBCFileEnumSection(const char* path, SzList** list) {
    UniqueFile in = OpenListSource(path, list);
    if (!in) return -1;
    LineBuffer line;
    for (ssize_t len; (len = line.Read(in.get())) != -1;) {
        if (!IsSectionHeader(line.data)) continue;
        // A header of 1024 bytes or more ends the whole enumeration with -1, keeping the sections
        // already pushed.
        if (static_cast<size_t>(len) >= kSectionLineMax) return -1;
        char header[kSectionLineMax] = {};
        memcpy(header, line.data, static_cast<size_t>(len));
        VLIBCStrTrimSpace(header, nullptr);
        // Cutting at the last ']' and skipping the '[' keeps blanks inside the brackets: "[ net ]"
        // pushes " net ".
        if (char* close = strrchr(header, ']')) *close = '\0';
        if (VLIBCSzListPush(list, header + 1) < 0) return -1;
    }
    return (*list)->count;
}

int VLIBCFileLineMatch(const char* name, const char* pattern, int flags) {
    if (name == nullptr || pattern == nullptr || flags < 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (name[0] == ';' || name[0] == '#') return 0;
    return strstr(name, pattern) != nullptr ? 1 : 0;
}

int VLIBCFileEnumDir(const char* dir, const char* pattern, SzList** list, int flags) {
    if (list == nullptr || *list == nullptr || flags < 0 || dir == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueDir entries(opendir(dir));
    if (!entries) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // Bits other than the two kinds are ignored here; with neither set, as with flags 0, both
    // kinds are listed.
    int kinds = flags & (ENUM_DIR_DIRS | ENUM_DIR_FILES);
    if (kinds == 0) kinds = ENUM_DIR_DIRS | ENUM_DIR_FILES;

    while (const dirent* entry = readdir(entries.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char full[4096];
        const int len = snprintf(full, sizeof full, "%s/%s", dir, entry->d_name);
        if (len < 0 || static_cast<size_t>(len) >= sizeof full) continue;
        struct stat st {};
        // stat follows links, so a link to a directory is listed as a directory. A dangling link,
        // or an entry whose full path exceeds 4095 bytes, is skipped, and FIFOs, sockets and
        // devices never match.
        if (stat(full, &st) != 0) continue;
        const bool wanted =
            (S_ISDIR(st.st_mode) && (kinds & ENUM_DIR_DIRS)) || (S_ISREG(st.st_mode) && (kinds & ENUM_DIR_FILES));
        if (!wanted) continue;
        // Besides the substring test, this drops names starting with ';' or '#'.
        if (pattern != nullptr && VLIBCFileLineMatch(entry->d_name, pattern, flags) != 1) continue;
        if (VLIBCSzListPush(list, entry->d_name) < 0) return -1;
    }
    return (*list)->count;
}

int VLIBCFileReadLines(const char* path, SzList** list) {
    UniqueFile in = OpenListSource(path, list);
    if (!in) return -1;
    char piece[kReadPiece];
    // A line longer than 1023 bytes arrives as several pieces, and only the last of them holds its
    // "\n".
    while (fgets(piece, sizeof piece, in.get()) != nullptr) {
        if (VLIBCSzListPush(list, piece) < 0) return -1;
    }
    // Reaching end of file without a read error is the only success; pieces already pushed stay in
    // the list on failure.
    return feof(in.get()) && !ferror(in.get()) ? 0 : -1;
}

int VLIBCFileIsRegular(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

bool PathPresent(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0;
}

namespace {
// A second name of a file of root (a hard link, which any user may make where
// the kernel does not protect them) is no file of root's making: only a file
// with one name, or a directory, counts.
bool OfRootAlone(const struct stat& st) { return st.st_uid == 0 && (S_ISDIR(st.st_mode) || st.st_nlink == 1); }
}  // namespace

bool PathPresentOfRoot(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && OfRootAlone(st);
}

bool IsRegularFileNoFollow(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFileOfRoot(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && OfRootAlone(st);
}
