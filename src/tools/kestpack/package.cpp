// Facts about a package's files, read the way the updater reads them.
#include "tools/kestpack/package.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/proc/proc_spawn.h"

namespace kestpack {

// True for any name not in kNotSystemFiles, so only the listed archives, checksum and signature
// files are kept out of the recovery copy.
bool IsSystemFileName(std::string_view name) {
    return std::find(std::begin(kNotSystemFiles), std::end(kNotSystemFiles), name) == std::end(kNotSystemFiles);
}

// Sets at most one flag: unreadable when either read fails, absent when the length is 0, tooLong
// when it exceeds capacity + 1; only after these is the text itself read.
KeyValue ReadVersionKey(const std::string& versionPath, const VersionKey& key) {
    KeyValue value;
    // The length first, so a value too long for the updater's buffer is told
    // apart from one that cannot be read at all.
    const int length = VLIBCFileGetKeyValue(versionPath.c_str(), key.key, nullptr, 0, 0);
    if (length < 0) {
        value.unreadable = true;
        return value;
    }
    if (length == 0) return value;
    value.present = true;
    // With capacity 4, a length of 5 still fits and a length of 6 is too long.
    if (static_cast<std::size_t>(length) > key.capacity + 1) {
        value.tooLong = true;
        return value;
    }
    std::string buffer(key.capacity + 1, '\0');
    if (VLIBCFileGetKeyValue(versionPath.c_str(), key.key, buffer.data(), static_cast<int>(buffer.size()), 0) < 0) {
        value.unreadable = true;
        return value;
    }
    // Assigning through c_str() stops at the first NUL, which drops the zero-filled tail of the
    // buffer.
    value.text = buffer.c_str();
    return value;
}

// One optional leading minus, then digits only: "-12" gives -12, while "", "-", "+5", " 5" and
// "1.0" give nothing.
std::optional<int64_t> ParseDecimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Tested before each digit, whatever that digit is, so value * 10 + 9 can never pass
        // INT64_MAX.
        if (value > (INT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

namespace {

// Standard output of a program run with `argv`; nothing when it fails.
std::optional<std::string> OutputOf(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SpawnOptions options;
    options.stdoutFd = writeEnd.get();
    Child child = Spawn(argv[0], argv.data(), options);
    // The parent's copy of the write end must close before reading, or read would never see end of
    // file while the parent itself still holds a writer.
    writeEnd.reset();
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Output is dropped when the program did not start or did not succeed, even if it wrote
    // something.
    if (!child.started() || !child.Wait().Succeeded()) return std::nullopt;
    return out;
}

}  // namespace

bool HasXzMagic(const std::string& path) {
    static constexpr unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from waiting on a FIFO; a
    // file of fewer than six bytes is no xz.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    unsigned char head[6] = {};
    return fd && read(fd.get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
           memcmp(head, kMagic, sizeof head) == 0;
}

std::optional<int64_t> XzContentSize(const std::string& path) {
    if (!HasXzMagic(path)) return std::nullopt;
    // The "--" keeps a path starting with '-' from being read as an option.
    const std::optional<std::string> out = OutputOf({"/usr/bin/xz", "--robot", "--list", "--", path});
    if (!out) return std::nullopt;
    // "totals<TAB>streams<TAB>blocks<TAB>compressed<TAB>uncompressed<TAB>..."
    const std::size_t at = out->find("\ntotals\t");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest(*out);
    rest.remove_prefix(at + 1);
    // Each round drops one field, so four rounds leave the uncompressed size in front:
    // "totals\t1\t1\t100\t400\t..." ends on "400".
    for (int field = 0; field < 4; ++field) {
        const std::size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(tab + 1);
    }
    return ParseDecimal(rest.substr(0, rest.find_first_of("\t\n")));
}

// Only a 64-bit x86-64 executable or shared object with Elf64_Phdr-sized program headers is
// examined; anything else, or a short read, is kNotElf.
ProgramKind ExamineProgram(const std::string& path, std::string* interpreter) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    Elf64_Ehdr header{};
    if (!fd || pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_machine != EM_X86_64 || (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
        header.e_phentsize != sizeof(Elf64_Phdr)) {
        return ProgramKind::kNotElf;
    }
    // A program that names an interpreter runs only where the libraries it
    // was linked with are; the appliance's may be others.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof ph);
        if (pread(fd.get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return ProgramKind::kNotElf;
        if (ph.p_type != PT_INTERP) continue;
        // The interpreter path is read up to 4096 bytes; a failed read leaves it empty but the
        // kind is still kNeedsLoader, and c_str() drops the terminating NUL.
        std::string name(std::min<uint64_t>(ph.p_filesz, 4096), '\0');
        if (pread(fd.get(), name.data(), name.size(), static_cast<off_t>(ph.p_offset)) < 0) name.clear();
        if (interpreter != nullptr) *interpreter = name.c_str();
        return ProgramKind::kNeedsLoader;
    }
    return ProgramKind::kSelfContained;
}

// Because of lstat a symbolic link adds nothing and is not followed; subdirectories are summed
// recursively, and an entry that vanishes or a directory that cannot be read adds 0.
int64_t TreeBytes(const std::string& dir) {
    int64_t total = 0;
    for (const std::string& name : ListNames(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            total += TreeBytes(path);
        } else if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        }
    }
    return total;
}

namespace {

// What a staged file unpacks to: an xz file's content, anything else its own
// size; 0 when no regular file is there.
int64_t UnpackedBytes(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return XzContentSize(path).value_or(st.st_size);
}

}  // namespace

// The rows follow the extract-size keys of kVersionKeys, each rounded up to KiB: 1025 bytes give
// 2.
std::array<ExtractSize, 4> MeasureExtractSizes(const std::string& dir, std::optional<int64_t> rootContent) {
    const std::string packages = dir + "/" + kPackagesDir;
    struct stat st {};
    const bool packagesThere = lstat(packages.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return {{
        {"extractsize", kRootArchive, KiBUp(rootContent.value_or(0))},
        {"packageextractsize", kPackagesDir, KiBUp(packagesThere ? TreeBytes(packages) : 0)},
        {"indexdbextractsize", kIndexDb, KiBUp(UnpackedBytes(dir + "/" + kIndexDb))},
        {"kesthdpackimgextractsize", kHdPackImage, KiBUp(UnpackedBytes(dir + "/" + kHdPackImage))},
    }};
}

// Sorted byte-wise, without "." and ".."; a directory that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> ListNames(const std::string& dir) {
    std::vector<std::string> names;
    UniqueDir entries(opendir(dir.c_str()));
    if (!entries) return names;
    while (const dirent* entry = readdir(entries.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestpack
