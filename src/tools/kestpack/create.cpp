// kestpack create: a package directory from the builder's inputs, made the
// same way every time, then checked as `kestpack check` would.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "checksum/checksum_list.h"
#include "lib/errors/scoped.h"
#include "lib/proc/proc_spawn.h"
#include "tools/kestpack/kestpack.h"
#include "tools/kestpack/package.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Every path the command line can set. An empty string means the option was not given, and Build
// skips empty optional inputs; blockSize starts at 16MiB and goes to xz unchanged.
struct Inputs {
    std::string output, version, zimage, rd, grubCksum, vendor, rootTree, rootTar, packages, indexDb, hdPack,
        firmwareTool, updater, blockSize = "16MiB";
    std::vector<std::string> added;
    // Only the check run after Build reads this; Build itself never looks at it.
    bool allowDynamic = false;
};

bool Fail(const std::string& what) {
    fprintf(stderr, "kestpack: %s\n", what.c_str());
    return false;
}

// errno must still hold the failing call's code when this runs; strerror turns it into text after
// the given path.
bool FailErrno(const std::string& what) { return Fail(what + ": " + strerror(errno)); }

// Copies a regular file; the mode is the package's, not the input's.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is copied as that file's content.
    if (stat(from.c_str(), &st) != 0) return FailErrno(from);
    if (!S_ISREG(st.st_mode)) return Fail(from + ": not a regular file");
    std::error_code error;
    // An existing target is replaced, not refused; Build checks --add names for duplicates before
    // calling this.
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
        return Fail(from + ": " + error.message());
    }
    // chmod sets the exact mode, so neither the input's bits nor the umask reach the package.
    if (chmod(to.c_str(), mode) != 0) return FailErrno(to);
    return true;
}

// A file's mode in the package: programs 0755, everything else 0644.
mode_t PackageMode(const std::string& from) {
    struct stat st {};
    // Only the owner's execute bit decides. A file that cannot be stat'ed gets 0644, and CopyFile
    // then reports the stat error.
    return stat(from.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
}

bool CopyTree(const std::string& from, const std::string& to) {
    // An existing folder is accepted, but chmod still forces it to 0755 whatever its old mode.
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return FailErrno(to);
    if (chmod(to.c_str(), 0755) != 0) return FailErrno(to);
    for (const std::string& name : ListNames(from)) {
        const std::string source = from + "/" + name;
        struct stat st {};
        // lstat, not stat: a symbolic link is neither folder nor regular file here, so it stops
        // the copy with an error instead of being followed.
        if (lstat(source.c_str(), &st) != 0) return FailErrno(source);
        if (S_ISDIR(st.st_mode)) {
            // Recurses into subfolders, and the first failure anywhere ends the whole copy with
            // false.
            if (!CopyTree(source, to + "/" + name)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!CopyFile(source, to + "/" + name, PackageMode(source))) return false;
        } else {
            return Fail(source + ": not a regular file or folder");
        }
    }
    return true;
}

// argv from strings, for Spawn.
struct Argv {
    // pointers_ is filled only after args_ owns the strings, so each pointer points into this
    // object's own buffers. The trailing nullptr ends the list as execv expects.
    explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
        for (std::string& a : args_) pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// The xz command: fixed options, so the same input gives the same archive;
// blocks of a fixed size, so the archive is multi-block and xz unpacks it on
// every core.
std::vector<std::string> XzCommand(const std::string& blockSize) {
    return {"/usr/bin/xz", "-T0", "--block-size=" + blockSize, "-6", "--check=crc64", "-c"};
}

// hda1.tgz from a tree: tar with a fixed order, owners and times, through xz.
bool ArchiveTree(const Inputs& in, const std::string& archive) {
    // The archive is opened here so xz can write straight into it. Build fixes its mode later,
    // because the umask applies to this 0644.
    UniqueFd out(open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return FailErrno(archive);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return FailErrno("pipe");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // --sort=name, owner and group 0, --numeric-owner and --mtime=@0 take order, ownership and
    // time stamps out of the archive, so the same tree gives the same bytes.
    Argv tar({"/usr/bin/tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
              "--format=gnu", "-C", in.rootTree, "-cf", "-", "."});
    SpawnOptions tarOptions;
    tarOptions.stdoutFd = writeEnd.get();
    Child tarChild = Spawn("/usr/bin/tar", tar.get(), tarOptions);
    // The parent drops its write end as soon as tar has it. Tar is then the only writer, and xz
    // reads end of file when tar exits.
    writeEnd.reset();
    Argv xz(XzCommand(in.blockSize));
    SpawnOptions xzOptions;
    xzOptions.stdoutFd = out.get();
    const int input = readEnd.get();
    // xz is started through a function because its standard input must be the pipe: dup2 puts the
    // read end on descriptor 0 before execv, and 127 is returned if either step fails.
    Child xzChild = SpawnFunction(
        [&]() {
            if (dup2(input, STDIN_FILENO) < 0) return 127;
            execv("/usr/bin/xz", xz.get());
            return 127;
        },
        xzOptions);
    // The parent's read end is closed too, so if xz dies, tar gets a write error instead of
    // blocking on a full pipe.
    readEnd.reset();
    // Both children are waited for before either result is reported, so neither is left unreaped.
    // A child that never started counts as failed.
    const bool tarDone = tarChild.started() && tarChild.Wait().Succeeded();
    const bool xzDone = xzChild.started() && xzChild.Wait().Succeeded();
    if (!tarDone) return Fail("tar of " + in.rootTree + " failed");
    if (!xzDone) return Fail("xz of " + in.rootTree + " failed");
    return true;
}

// hda1.tgz from a tar, compressed as it is.
bool CompressTar(const Inputs& in, const std::string& archive) {
    UniqueFd out(open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return FailErrno(archive);
    std::vector<std::string> command = XzCommand(in.blockSize);
    // "--" ends the options, so a tar path starting with a dash is read as a file name.
    command.push_back("--");
    command.push_back(in.rootTar);
    Argv xz(command);
    SpawnOptions options;
    options.stdoutFd = out.get();
    Child child = Spawn("/usr/bin/xz", xz.get(), options);
    if (!child.started() || !child.Wait().Succeeded()) return Fail("xz of " + in.rootTar + " failed");
    return true;
}

// A file the package tool writes itself, readable by all (VERSION, the list).
bool WritePackageFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The stream's state after close reports any write or close error.
    if (!out) return FailErrno(path);
    // chmod pins 0644 regardless of umask, and the || turns a chmod failure into the same false
    // from FailErrno.
    return chmod(path.c_str(), 0644) == 0 || FailErrno(path);
}

// The builder's VERSION with the extract sizes it leaves out measured from
// the package; sizes it declares are kept (check still compares them).
bool WriteVersion(const Inputs& in, const std::string& dir) {
    std::ifstream source(in.version, std::ios::binary);
    if (!source) return FailErrno(in.version);
    std::stringstream text;
    text << source.rdbuf();
    std::string content = text.str();
    // A missing final newline is added so appended keys start on their own lines; an empty file
    // stays empty.
    if (!content.empty() && content.back() != '\n') content += '\n';

    // Sizes are measured from the folder as built so far, which is why Build calls this only after
    // the archive and the other inputs are in place.
    const auto measured = MeasureExtractSizes(dir, XzContentSize(dir + "/" + kRootArchive));
    for (const VersionKey& key : kVersionKeys) {
        const auto size = std::find_if(measured.begin(), measured.end(),
                                       [&](const ExtractSize& m) { return key.key == std::string_view(m.key); });
        // A key is added only when a size was measured for it and the builder's own VERSION lacks
        // it. For example, a measured 51200 KiB for an absent key adds KEY="51200".
        if (size == measured.end() || ReadVersionKey(in.version, key).present) continue;
        content += std::string(key.key) + "=\"" + std::to_string(size->kib) + "\"\n";
    }
    return WritePackageFile(dir + "/" + kVersion, content);
}

// checksum.kest: a line for every file the updater installs or the recovery
// copy takes, in name order; each sample offset comes from the file's content.
bool WriteList(const std::string& dir) {
    std::string list;
    for (const std::string& name : ListNames(dir)) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        // The list never lists itself, and lstat makes symbolic links and folders drop out as
        // non-regular.
        if (name == kChecksumListName || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only names IsSystemFileName accepts and the root archive get a line; other added files
        // are skipped.
        if (!IsSystemFileName(name) && name != kRootArchive) continue;
        // A name the list format cannot hold stops the whole build rather than leaving that file
        // unlisted.
        if (!ChecksumNameValid(name.c_str())) return Fail(Printable(name) + ": a checksum list cannot carry this name");
        ChecksumEntry entry;
        if (const int rc = ChecksumEntryMake(path.c_str(), &entry, ChecksumOffset::kFromContent); rc != 0) {
            return Fail(path + ": cannot checksum it");
        }
        list += ChecksumLineFormat(entry, name.c_str());
    }
    return WritePackageFile(dir + "/" + kChecksumListName, list);
}

bool PrepareOutput(const std::string& dir) {
    // A new folder is the common case. An existing one is accepted only when it is a folder with
    // nothing in it, so no old file can slip into the package.
    if (mkdir(dir.c_str(), 0755) == 0) return true;
    if (errno != EEXIST) return FailErrno(dir);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(dir + ": not a folder");
    if (!ListNames(dir).empty()) return Fail(dir + ": not empty");
    return true;
}

bool Build(const Inputs& in) {
    const std::string& dir = in.output;
    if (!PrepareOutput(dir)) return false;
    // Each optional image input is paired with its fixed name in the package, and all are copied
    // 0644 whatever their own mode.
    const std::pair<const std::string*, const char*> kImageInputs[] = {
        {&in.zimage, "zImage"}, {&in.rd, "rd.gz"}, {&in.grubCksum, "grub_cksum.kest"}, {&in.vendor, "vender"},
        {&in.indexDb, kIndexDb}, {&in.hdPack, kHdPackImage},
    };
    for (const auto& [from, name] : kImageInputs) {
        if (!from->empty() && !CopyFile(*from, dir + "/" + name, 0644)) return false;
    }
    if (!in.firmwareTool.empty() && !CopyFile(in.firmwareTool, dir + "/" + kFirmwareTool, 0755)) return false;
    // --add files keep their base name and get the mode PackageMode gives them. A name already in
    // the folder, whether from an image or an earlier --add, is refused as given twice.
    for (const std::string& from : in.added) {
        const std::string name = fs::path(from).filename();
        if (fs::exists(dir + "/" + name)) return Fail(name + ": given twice");
        if (!CopyFile(from, dir + "/" + name, PackageMode(from))) return false;
    }
    if (!CopyFile(in.updater, dir + "/" + kUpdater, 0755)) return false;
    if (!in.packages.empty() && !CopyTree(in.packages, dir + "/" + kPackagesDir)) return false;
    const std::string archive = dir + "/" + kRootArchive;
    // CreateCommand has made sure exactly one of the two root inputs is set, so an empty tree path
    // means a tar was given.
    if (!(in.rootTree.empty() ? CompressTar(in, archive) : ArchiveTree(in, archive))) return false;
    // The archive was created through open, whose 0644 the umask can narrow, so the mode is set
    // again here.
    if (chmod(archive.c_str(), 0644) != 0) return FailErrno(archive);
    // VERSION is written before the checksum list, and && stops at the first failure, so a failed
    // VERSION yields no list.
    return WriteVersion(in, dir) && WriteList(dir);
}

}  // namespace

int CreateCommand(int argc, char** argv) {
    // Long-only option codes start at 256, so none can equal the short option 'o' or any other
    // character getopt_long returns.
    enum : int {
        kVersionOpt = 256, kZImage, kRd, kGrub, kVendor, kTree, kTar, kPackages, kIndex, kHdPack, kFw, kAdd,
        kUpdaterOpt, kBlock, kDynamic,
    };
    static const option kOptions[] = {
        {"output", required_argument, nullptr, 'o'},     {"version", required_argument, nullptr, kVersionOpt},
        {"zimage", required_argument, nullptr, kZImage}, {"rd", required_argument, nullptr, kRd},
        {"grub-cksum", required_argument, nullptr, kGrub}, {"vendor", required_argument, nullptr, kVendor},
        {"root-tree", required_argument, nullptr, kTree}, {"root-tar", required_argument, nullptr, kTar},
        {"packages", required_argument, nullptr, kPackages}, {"indexdb", required_argument, nullptr, kIndex},
        {"hdpack", required_argument, nullptr, kHdPack}, {"fw-tool", required_argument, nullptr, kFw},
        {"add", required_argument, nullptr, kAdd},       {"updater", required_argument, nullptr, kUpdaterOpt},
        {"block-size", required_argument, nullptr, kBlock}, {"allow-dynamic", no_argument, nullptr, kDynamic},
        {nullptr, 0, nullptr, 0},
    };
    Inputs in;
    // Single-valued options write straight into Inputs, and giving one twice keeps the last value;
    // --add is handled apart and accumulates.
    std::map<int, std::string*> targets = {
        {'o', &in.output},         {kVersionOpt, &in.version}, {kZImage, &in.zimage},    {kRd, &in.rd},
        {kGrub, &in.grubCksum},    {kVendor, &in.vendor},      {kTree, &in.rootTree},    {kTar, &in.rootTar},
        {kPackages, &in.packages}, {kIndex, &in.indexDb},      {kHdPack, &in.hdPack},    {kFw, &in.firmwareTool},
        {kUpdaterOpt, &in.updater}, {kBlock, &in.blockSize},
    };
    // Reset because main shifted argv and getopt keeps its position in a global.
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "o:", kOptions, nullptr)) != -1) {
        if (opt == kAdd) {
            in.added.emplace_back(optarg);
        } else if (opt == kDynamic) {
            in.allowDynamic = true;
        } else if (const auto target = targets.find(opt); target != targets.end()) {
            *target->second = optarg;
        } else {
            // getopt_long returns '?' after printing its own message for an unknown option or a
            // missing argument. That code is in no table, so the command exits 2.
            return 2;
        }
    }
    const std::pair<const std::string*, const char*> kRequired[] = {
        {&in.output, "-o DIR"}, {&in.version, "--version"}, {&in.zimage, "--zimage"}, {&in.rd, "--rd"},
        {&in.grubCksum, "--grub-cksum"}, {&in.updater, "--updater"},
    };
    for (const auto& [value, name] : kRequired) {
        if (value->empty()) {
            fprintf(stderr, "kestpack create: %s is required\n", name);
            return 2;
        }
    }
    // The equality holds when both root inputs are empty or both are set, and either case is a
    // usage error. Leftover operands are one too.
    if (optind != argc || in.rootTree.empty() == in.rootTar.empty()) {
        fputs("kestpack create: give exactly one of --root-tree and --root-tar, and no other arguments\n", stderr);
        return 2;
    }
    // A failed build exits 1 without running the check. A built package is checked with the same
    // --allow-dynamic choice, and any problem found also makes the exit status 1.
    if (!Build(in)) return 1;
    CheckOptions options;
    options.allowDynamic = in.allowDynamic;
    const std::vector<Problem> problems = CheckPackage(in.output, options);
    PrintProblems(problems);
    return problems.empty() ? 0 : 1;
}

}  // namespace kestpack
