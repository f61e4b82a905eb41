// The checksum list "checksum.kest" that describes
// the boot images on the boot partition, in the patch directory, in the
// recovery copy and beside the staged archive.
//
// One list line per file, fields separated by runs of blanks or tabs:
//   CRC SIZE NAME SIZE+OFFSET SUM
// CRC and SIZE are what "cksum -o 3" prints (CRC-32 as in gzip, byte count),
// OFFSET is where four sample bytes were read and SUM is their sum. An
// optional last line "# Kestcksum <sizes> <keys> <sums>" totals fields 2, 4, 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr const char kChecksumListName[] = "checksum.kest";

// Result codes of the checksum routines, in the numbering of the platform
// library's last-error record (these are returned, never stored in it). The
// verifier also returns VLIB_ERR_OPEN (list or sampled file cannot be opened),
// VLIB_ERR_STAT (listed file cannot be examined) and VLIB_ERR_SYSTEM_CALL (the
// CRC of a listed file cannot be computed: open or read failed).
enum : int32_t {
    CKSUM_ERR_SHORT_READ = 0x0A00,   // fewer sample bytes than requested
    CKSUM_ERR_SEEK = 0x2600,         // positioning at the sample offset failed
    CKSUM_ERR_NO_DIRECTORY = 0x3100, // no directory given to the verifier
    CKSUM_ERR_KEY_TOO_SMALL = 0x3200,// field 4 is smaller than the file size
    CKSUM_ERR_MISMATCH = 0x3800,     // mismatch, blank or malformed line, wrong summary
};

// Limits of the list's fields; a longer field makes the line malformed.
inline constexpr std::size_t kChecksumNumberMax = 15;  // fields 1, 2, 4, 5
inline constexpr std::size_t kChecksumNameMax = 255;   // field 3, and dir + "/" + field 3
inline constexpr std::size_t kChecksumLineMax = 511;   // a list line without its newline

// What "cksum -o 3" prints for a file of a list: the CRC-32 (polynomial
// 0xEDB88320, all-ones start and final XOR, no length appended) and the number
// of bytes read. Streams the descriptor from its position to its end through
// fixed buffers, and leaves the position there. A regular file with at least
// kChecksumSplitMin bytes to go is read by two threads, in pieces; the second
// takes only pieces the page cache holds. 0, or VLIB_ERR_SYSTEM_CALL when a
// read fails.
int ChecksumCrcFd(int fd, uint32_t* crc, int64_t* size);
inline constexpr int64_t kChecksumSplitMin = 4 << 20;

// The CRC-32 of a buffer, continuing from `crc` (0 to start).
uint32_t ChecksumCrcUpdate(uint32_t crc, const void* data, std::size_t len);

// The four-byte sample of `path` (lstat, so a link is not followed). `offset`
// holds the requested value on entry (negative: a random offset; otherwise
// file size + offset, as stored in field 4) and the offset used on return.
// Devices, FIFOs and empty files have fixed values; a link's sum is its
// offset. 0 or a code above (VLIB_ERR_STAT, VLIB_ERR_OPEN, CKSUM_ERR_SEEK,
// CKSUM_ERR_SHORT_READ, CKSUM_ERR_KEY_TOO_SMALL).
int ChecksumSample(const char* path, int64_t* offset, int64_t* sum, int64_t* size);

// Checks every line of `dir` + "/checksum.kest" against the files it names.
// 0, or one of the codes above. A read error on the list fails with
// CKSUM_ERR_MISMATCH: a list cut short must not pass.
int VerifyChecksumList(const char* dir);

// The same check over an open list stream whose names are relative to `dir`.
int VerifyChecksumStream(FILE* list, const char* dir);

// The -a mode and the install cycle: VerifyChecksumList on `dir`, logging
// the failure. 0 or -1.
int KESTBootVerifyPatch(const char* dir);

// The values of one list line for a file, as a writer makes them: the CRC and
// size (0 and 0 for devices and FIFOs, 0 and the link size for a symbolic
// link) and the sample taken at a random offset.
struct ChecksumEntry {
    uint32_t crc = 0;
    int64_t size = 0;
    int64_t key = 0;  // size + the sample offset used
    int64_t sum = 0;
};

// Where a writer takes the sample. A random offset is what the system's
// writers do; an offset drawn from the file's own CRC gives the same line for
// the same file every time, so a package tool can make reproducible lists.
// Verifiers read the offset from field 4 and accept either.
enum class ChecksumOffset { kRandom, kFromContent };

// Fills `entry` for `path`. 0 or a code above.
int ChecksumEntryMake(const char* path, ChecksumEntry* entry, ChecksumOffset choice = ChecksumOffset::kRandom);

// A name the list can carry as field 3: 1 to kChecksumNameMax characters
// without blanks, tabs, line ends or NUL bytes.
bool ChecksumNameValid(const char* name);

// The list line "CRC SIZE NAME KEY SUM\n" for `entry` under `name`. An empty
// string when the name cannot be carried (see ChecksumNameValid).
std::string ChecksumLineFormat(const ChecksumEntry& entry, const char* name);

// Running totals of fields 2, 4 and 5, and the summary line that carries them.
struct ChecksumTotals {
    int64_t sizes = 0;
    int64_t keys = 0;
    int64_t sums = 0;
};
void ChecksumTotalsAdd(ChecksumTotals* totals, const ChecksumEntry& entry);
std::string ChecksumSummaryFormat(const ChecksumTotals& totals);  // "# Kestcksum S K U\n"

// What is wrong with each line of `dir`/checksum.kest, judged line by line for
// tools that name the file and the values (the verifier only says whether the
// whole list holds). `name` is the line's file name, empty for a line that
// names none; `errnum` is the system error when the file cannot be read.
struct ChecksumLineProblem {
    int line = 0;
    std::string name;
    std::string problem;
};
struct ChecksumListReading {
    std::vector<ChecksumLineProblem> problems;
    std::vector<std::string> names;  // every name the list carries, in its order
    bool opened = false;
    int openErrno = 0;
};
ChecksumListReading ChecksumListExplain(const char* dir);
