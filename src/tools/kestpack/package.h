// What an update package holds, as the updater reads it: the files it looks
// for in the patch directory, the VERSION keys it reads with their limits,
// and the few facts about a file that the package tool needs (the size of an
// xz stream's content, whether a program needs the dynamic loader).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestpack {

// The boot images of the updater's table, in its order; `file` is the name in
// the package, `required` a package without it is refused (error 19).
struct ImageRow {
    const char* file;
    bool required;
};
inline constexpr ImageRow kImages[] = {
    {"zImage", true}, {"rd.gz", true}, {"vender", false}, {"grub_cksum.kest", true},
};

// Files staged on the volume for the next boot.
inline constexpr const char kRootArchive[] = "hda1.tgz";
inline constexpr const char kPackagesDir[] = "packages";
inline constexpr const char kIndexDb[] = "indexdb.txz";
inline constexpr const char kHdPackImage[] = "kesthdpack_img.txz";
inline constexpr const char kFirmwareTool[] = "sas_fw_upgrade_tool";
inline constexpr const char kUpdater[] = "updater";
inline constexpr const char kVersion[] = "VERSION";

// The recovery copy takes every regular file of the package but these, each
// with its list lines, into a name table of 32 names under 64 characters.
inline constexpr std::string_view kNotSystemFiles[] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestrova.sig", "RedBoot.msys",
};
inline constexpr std::size_t kSystemFilesMax = 32;
inline constexpr std::size_t kSystemFileNameMax = 63;

bool IsSystemFileName(std::string_view name);

// A VERSION key and how the updater reads it: the buffer it fits in, and what
// the text must be.
enum class KeyKind { kText, kInt, kSize };
struct VersionKey {
    const char* key;
    std::size_t capacity;  // characters, without the terminator
    KeyKind kind;
    bool required;
};
inline constexpr VersionKey kVersionKeys[] = {
    {"unique", 128, KeyKind::kText, true},
    {"majorversion", 4, KeyKind::kInt, true},
    {"minorversion", 4, KeyKind::kInt, true},
    {"buildphase", 16, KeyKind::kInt, true},
    {"productversion", 32, KeyKind::kText, false},
    {"buildnumber", 8, KeyKind::kInt, true},
    {"extractsize", 127, KeyKind::kSize, true},
    {"packageextractsize", 127, KeyKind::kSize, true},
    {"indexdbextractsize", 127, KeyKind::kSize, true},
    {"kesthdpackimgextractsize", 127, KeyKind::kSize, true},
};

// A key's value as the updater's reader gives it: nothing when the key is
// absent (or empty), `tooLong` when it does not fit the buffer.
struct KeyValue {
    bool present = false;
    bool tooLong = false;
    bool unreadable = false;
    std::string text;
};
KeyValue ReadVersionKey(const std::string& versionPath, const VersionKey& key);

// A whole decimal number, optionally negative; nothing for anything else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// The size of the content of an xz file (`xz --robot --list`), nothing when
// it is not an xz file or xz cannot read it.
std::optional<int64_t> XzContentSize(const std::string& path);

// Whether the file begins with the xz stream magic.
bool HasXzMagic(const std::string& path);

// What an executable needs to run, from its ELF headers.
enum class ProgramKind { kNotElf, kSelfContained, kNeedsLoader };
ProgramKind ExamineProgram(const std::string& path, std::string* interpreter);

// The bytes of the regular files under `dir` (links not followed).
int64_t TreeBytes(const std::string& dir);

// KiB rounded up: the unit of the declared extract sizes.
inline int64_t KiBUp(int64_t bytes) { return (bytes + 1023) / 1024; }

// One of the four extract sizes of VERSION, as the package in a folder holds
// it: the key, the package item it measures, and its size in KiB.
struct ExtractSize {
    const char* key;
    const char* item;
    int64_t kib;
};

// The four extract sizes of the package in `dir`, measured one way for the
// maker and the checker: the root archive's content (`rootContent`, measured
// once by the caller; nothing when it is no xz), the bytes under "packages",
// and the content of the index database and the hardware-pack image (their
// own size when they are no xz); 0 for what is not there.
std::array<ExtractSize, 4> MeasureExtractSizes(const std::string& dir, std::optional<int64_t> rootContent);

// The top-level names of a directory, sorted.
std::vector<std::string> ListNames(const std::string& dir);

}  // namespace kestpack
