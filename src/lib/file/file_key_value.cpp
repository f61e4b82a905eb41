#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/file/file_replace.h"
#include "lib/file/line_buffer.h"
#include "lib/list/list.h"

KEST_LOG_TAG("lib/file/file_key_value");

namespace {

constexpr const char* kDefaultFormat = "%s=%s\n";
constexpr int kCheckValueSize = 512;
constexpr int kCreateAttempts = 3;

// Where a key line splits. The '=' ending the key part (if any) becomes a NUL.
struct KeyLine {
    char* key = nullptr;   // untrimmed key part, null for a comment or a line of only '='
    char* rest = nullptr;  // text after the '=' ending the key part, null without one
};

KeyLine SplitKeyLine(char* line) {
    KeyLine split;
    if (line[0] == ';' || line[0] == '#') return split;
    split.rest = line;
    split.key = VLIBCStrSepNonEmpty(&split.rest, "=");
    return split;
}

bool Carries(const KeyLine& split, const char* key) {
    return split.key != nullptr && TrimmedView(split.key) == std::string_view(key);
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
}

// Opens `path` for reading only when it is a regular file. Opened without
// blocking and examined through the descriptor, so a FIFO or a link to a
// device planted in its place neither stalls the caller nor feeds it without
// end. Null with errno set otherwise (ENOENT when nothing is there).
UniqueFile OpenRegularForRead(const char* path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return UniqueFile();
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return UniqueFile();
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFile();
    }
    UniqueFile in(fdopen(fd.get(), "r"));
    if (in) fd.release();
    return in;
}

int FinishStream(UniqueFile& out) {
    const bool synced = fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    return fclose(out.release()) == 0 && synced ? 0 : -1;
}

// The file does not exist: create it holding just the pair. Returns 1, -1, or
// 0 when the file appeared meanwhile and must be rewritten instead. A dangling
// link in its place is never followed.
int CreateWithPair(const char* path, const char* key, const char* value, const char* format) {
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return 0;
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    TempNameScope created(path);  // a half-written file must not pass for the configuration
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (fprintf(out.get(), format, key, value) < 0 || FinishStream(out) != 0) {
        VLIB_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    created.Keep();
    return 1;
}

}  // namespace

int VLIBCFileLineKeyMatch(char* line, const char* key) {
    if (line == nullptr || key == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    return Carries(SplitKeyLine(line), key) ? 1 : 0;
}

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags) {
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0)) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueFile in = OpenRegularForRead(path);
    if (!in) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }

    int found = 0;  // length of the value with its NUL
    LineBuffer line;
    while (line.Read(in.get()) != -1) {
        KeyLine split = SplitKeyLine(line.data);
        if (!Carries(split, key)) continue;
        char* value = VLIBCStrSepNonEmpty(&split.rest, "\n");
        if (value != nullptr) {
            found = VLIBCStrTrimSpace(value, nullptr) + 1;
            if (buffer != nullptr && found <= size) memcpy(buffer, value, static_cast<size_t>(found));
        }
        break;  // the first line carrying the key decides
    }

    if (found > size && buffer != nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (found == 0) {
        VLIB_ERR_SET(VLIB_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return found;
}

int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
    if (key == nullptr || value == nullptr || path == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (format == nullptr) format = kDefaultFormat;

    // Only a file that is not there is created; any other failure to open it
    // (EMFILE, EIO, EACCES...) must leave the configuration alone.
    UniqueFile in;
    for (int attempt = 1; !in; ++attempt) {
        in = OpenRegularForRead(path);
        if (in) break;
        if (errno != ENOENT || attempt == kCreateAttempts) {
            VLIB_ERR_SET(VLIB_ERR_OPEN);
            return -1;
        }
        const int created = CreateWithPair(path, key, value, format);
        if (created != 0) return created;
    }

    struct stat st {};
    if (fstat(fileno(in.get()), &st) != 0) {
        VLIB_ERR_SET(VLIB_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        VLIB_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }

    // The rewrite keeps the file's owner and mode; chown before chmod, since a
    // change of owner clears the set-id bits.
    auto rewrite = [&](const ReplacementFile& file) {
        FILE* out = file.stream;
        bool replaced = false;
        bool endsWithNewline = true;  // an empty file takes the pair as its first line
        LineBuffer line;
        LineBuffer scratch;
        for (ssize_t len; (len = line.Read(in.get())) != -1;) {
            endsWithNewline = line.data[len - 1] == '\n';
            if (!scratch.Assign(line.data, static_cast<size_t>(len))) {
                VLIB_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return false;
            }
            const KeyLine split = SplitKeyLine(scratch.data);
            if (!Carries(split, key)) {
                if (fwrite(line.data, 1, static_cast<size_t>(len), out) != static_cast<size_t>(len)) {
                    VLIB_ERR_SET(VLIB_ERR_WRITE);
                    return false;
                }
                continue;
            }
            if (replaced) continue;  // later lines with the key would contradict the new value
            replaced = true;

            // The raw key text runs up to the '=' that ends the key part, blanks,
            // quotes and any leading '=' kept; a line without '=' loses its line end.
            size_t rawLen = static_cast<size_t>(split.key - scratch.data) + strlen(split.key);
            if (split.rest == nullptr && rawLen > 0 && line.data[rawLen - 1] == '\n') --rawLen;
            line.data[rawLen] = '\0';
            if (fprintf(out, format, line.data, value) < 0) {
                VLIB_ERR_SET(VLIB_ERR_WRITE);
                return false;
            }
        }
        if (ferror(in.get()) || !feof(in.get())) {
            VLIB_ERR_SET(VLIB_ERR_WRITE);
            return false;
        }
        if (!replaced) {
            if ((!endsWithNewline && fputc('\n', out) == EOF) || fprintf(out, format, key, value) < 0) {
                VLIB_ERR_SET(VLIB_ERR_WRITE);
                return false;
            }
        }
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0 || fchmod(fileno(out), st.st_mode & 07777) != 0) {
            VLIB_ERR_SET(VLIB_ERR_WRITE);
            return false;
        }
        return true;
    };
    return ReplaceFileAtomically(path, rewrite) == 0 ? 1 : -1;
}

int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absent) {
    if (key == nullptr || expected == nullptr || path == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[kCheckValueSize];
    const int found = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (found < 0) {
        KLOG(LOG_DEBUG, "%s:%d VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VLIB_ERR_ARGS);
        return 0;
    }
    if (found == 0) return absent;
    return EqualsIgnoringAsciiCase(value, expected) ? 1 : 0;
}
