// kestpack check: the package against the rules the updater applies to it,
// each problem named by file and field.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "checksum/checksum_list.h"
#include "tools/kestpack/kestpack.h"
#include "tools/kestpack/package.h"

namespace kestpack {
namespace {

// Checks a package folder against the updater's rules and collects each problem as a file, field
// and text. Checker::Run calls the checks in a fixed order. The version check fills numbers_ and
// versionUsable_, and the staging check fills rootContent_; the extract size check reads all
// three, so it must come after both. The list check compares the names in the checksum list with
// the files the updater installs or the recovery copy takes. It runs full verification only when
// it found no problem of its own. CheckCommand prints the problems and exits with status 1 when
// there are any. Mode shows permission bits as four octal digits.
std::string Mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

class Checker {
public:
    Checker(std::string dir, const CheckOptions& options) : dir_(std::move(dir)), options_(options) {}

    // The version and staging checks must stay ahead of CheckExtractSizes, which reads the state
    // they leave behind.
    std::vector<Problem> Run() {
        CheckNames();
        CheckVersion();
        CheckImages();
        CheckUpdater();
        CheckStaged();
        CheckExtractSizes();
        CheckList();
        return std::move(problems_);
    }

private:
    void Add(const std::string& file, const std::string& field, const std::string& text) {
        problems_.push_back({file, field, text});
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // lstat of a package file; false when it is absent.
    bool Examine(const std::string& name, struct stat* st) const { return lstat(Path(name).c_str(), st) == 0; }

    void CheckNames() {
        std::size_t systemFiles = 0;
        // A name that lstat cannot examine, such as a file removed meanwhile, is skipped.
        for (const std::string& name : ListNames(dir_)) {
            struct stat st {};
            if (!Examine(name, &st)) continue;
            if (!ChecksumNameValid(name.c_str())) {
                // Printable escapes newlines and tabs so the report stays one line per problem;
                // the name gets no further checks.
                Add(Printable(name), "name", "a checksum list cannot carry this name (blanks, tabs and line ends never fit)");
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                Add(name, "type", "a link: the updater takes no link from a package");
            } else if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && name == kPackagesDir)) {
                Add(name, "type", S_ISDIR(st.st_mode) ? "a folder: only \"packages\" may be one"
                                                       : "not a regular file");
            }
            // Only regular files with system file names count toward the recovery copy limit.
            if (!S_ISREG(st.st_mode) || !IsSystemFileName(name)) continue;
            ++systemFiles;
            if (name.size() > kSystemFileNameMax) {
                Add(name, "name", "longer than 63 characters: the recovery copy cannot take it");
            }
        }
        if (systemFiles > kSystemFilesMax) {
            // For example, 33 such files give one problem reading "33 files for the recovery copy,
            // which takes at most 32".
            Add(".", "files", std::to_string(systemFiles) + " files for the recovery copy, which takes at most 32");
        }
    }

    void CheckVersion() {
        struct stat st {};
        if (!Examine(kVersion, &st)) {
            Add(kVersion, "file", "missing (the updater refuses the package: error 7)");
            return;
        }
        if (!S_ISREG(st.st_mode)) return;  // told by the name check
        if (st.st_size == 0) {
            Add(kVersion, "size", "empty (error 7)");
            return;
        }
        if ((st.st_mode & S_IRUSR) == 0) {
            Add(kVersion, "mode", Mode(st.st_mode) + ": its owner may not read it (error 7)");
            return;
        }
        const std::string path = Path(kVersion);
        bool complete = true;
        // Every key is read even after an earlier one fails, so all key problems are reported
        // together.
        for (const VersionKey& key : kVersionKeys) {
            const KeyValue value = ReadVersionKey(path, key);
            if (value.unreadable) {
                Add(kVersion, key.key, "cannot be read");
                complete = false;
            } else if (!value.present) {
                // An absent optional key is fine and leaves no entry in numbers_.
                if (key.required) {
                    Add(kVersion, key.key, "missing (error 7)");
                    complete = false;
                }
            } else if (value.tooLong) {
                Add(kVersion, key.key, "longer than " + std::to_string(key.capacity) + " characters (error 7)");
                complete = false;
            } else if (key.kind != KeyKind::kText) {
                const std::optional<int64_t> number = ParseDecimal(value.text);
                if (!number) {
                    Add(kVersion, key.key, "\"" + value.text + "\" is not a whole decimal number");
                    complete = false;
                } else if (*number < 0) {
                    Add(kVersion, key.key, value.text + " is negative");
                    complete = false;
                } else {
                    // Only numeric keys with non-negative values are stored.
                    numbers_[key.key] = *number;
                }
            }
        }
        // Any key problem skips the rules across keys and leaves versionUsable_ false, so the
        // extract sizes go unchecked.
        if (!complete) return;
        const int64_t major = numbers_["majorversion"];
        // Only the last two digits of minorversion count, and map operator[] reads an absent key
        // as 0. Majorversion 0 with minorversion 150 gives 50, which fails the rule below;
        // majorversion 2 with minorversion 0 gives 200.
        const int64_t combined = major * 100 + numbers_["minorversion"] % 100;
        if (major < 2) Add(kVersion, "majorversion", std::to_string(major) + ": the updater takes 2 or later (error 13)");
        if (numbers_["buildnumber"] == 0) Add(kVersion, "buildnumber", "0 is not a build (error 7)");
        if (combined <= 99) Add(kVersion, "minorversion", "the version must be above 0.99 (error 7)");
        if (numbers_["buildnumber"] > INT32_MAX) Add(kVersion, "buildnumber", "too large");
        // Set even when the rules above added problems; only a failure to read or parse a key
        // keeps it false.
        versionUsable_ = true;
    }

    void CheckImages() {
        for (const ImageRow& row : kImages) {
            struct stat st {};
            // Absent optional images are not problems.
            if (!Examine(row.file, &st) && row.required) {
                Add(row.file, "file", "missing: the updater refuses a package without it (error 19)");
            }
        }
    }

    void CheckUpdater() {
        struct stat st {};
        if (!Examine(kUpdater, &st)) {
            Add(kUpdater, "file", "missing: the update service starts the package's own updater");
            return;
        }
        if (!S_ISREG(st.st_mode)) return;
        if ((st.st_mode & S_IXUSR) == 0) Add(kUpdater, "mode", Mode(st.st_mode) + ": not executable");
        std::string interpreter;
        switch (ExamineProgram(Path(kUpdater), &interpreter)) {
        case ProgramKind::kNotElf: Add(kUpdater, "format", "not an x86-64 ELF program"); break;
        case ProgramKind::kNeedsLoader:
            // --allow-dynamic lets a program that needs a loader pass.
            if (!options_.allowDynamic) {
                Add(kUpdater, "interpreter", "needs " + interpreter + ": not self-contained (link it statically)");
            }
            break;
        case ProgramKind::kSelfContained: break;
        }
    }

    void CheckStaged() {
        struct stat st {};
        if (Examine(kRootArchive, &st) && S_ISREG(st.st_mode)) {
            if (!HasXzMagic(Path(kRootArchive))) {
                Add(kRootArchive, "format", "not an xz stream: staging unpacks it with xz");
            } else if (!(rootContent_ = XzContentSize(Path(kRootArchive)))) {
                Add(kRootArchive, "format", "xz cannot read it");
            }
        }
        // An absent firmware tool is not a problem.
        if (Examine(kFirmwareTool, &st) && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0) {
            Add(kFirmwareTool, "mode", Mode(st.st_mode) + ": not executable, so staging leaves it behind");
        }
    }

    void CheckExtractSizes() {
        if (!versionUsable_) return;
        for (const ExtractSize& size : MeasureExtractSizes(dir_, rootContent_)) {
            // An optional size key missing from the version file reads as 0, so any measured size
            // above 0 is reported. For example, 100 KiB declared against 120 KiB measured gives a
            // problem.
            const int64_t declared = numbers_[size.key];
            if (declared < size.kib) {
                Add(kVersion, size.key, std::to_string(declared) + " KiB declared, " + size.item + " holds " +
                                            std::to_string(size.kib) + " KiB");
            }
        }
    }

    void CheckList() {
        struct stat st {};
        if (!Examine(kChecksumListName, &st)) {
            Add(kChecksumListName, "file", "missing: the updater verifies every image against it");
            return;
        }
        if (!S_ISREG(st.st_mode)) return;
        const ChecksumListReading reading = ChecksumListExplain(dir_.c_str());
        const std::set<std::string> listed(reading.names.begin(), reading.names.end());
        // The count taken here lets full verification run only when this check adds nothing,
        // whatever earlier checks found.
        const std::size_t before = problems_.size();
        for (const ChecksumLineProblem& p : reading.problems) {
            const std::string where = std::string(kChecksumListName) + " line " + std::to_string(p.line);
            if (p.name.empty()) {
                // A problem without a file name is tied to the list file and its line number.
                Add(kChecksumListName, "line " + std::to_string(p.line), p.problem);
            } else {
                Add(p.name, where, p.problem);
            }
        }
        // What the updater installs (each row's lines are taken from the list)
        // and what the recovery copy takes must be listed.
        for (const std::string& name : ListNames(dir_)) {
            // Absent, non-regular and unlistable names were already reported by CheckNames.
            if (!Examine(name, &st) || !S_ISREG(st.st_mode) || !ChecksumNameValid(name.c_str())) continue;
            const bool installed = name == kRootArchive || std::any_of(std::begin(kImages), std::end(kImages),
                                                                        [&](const ImageRow& r) { return name == r.file; });
            // The list file itself, files neither installed nor taken by the recovery copy, and
            // names already listed need no line.
            if (name == kChecksumListName || (!installed && !IsSystemFileName(name)) || listed.count(name) != 0) continue;
            Add(name, kChecksumListName, installed ? "not listed: the updater installs it and verifies it by its line"
                                                   : "not listed: the recovery copy takes it with its line");
        }
        if (problems_.size() == before) {
            if (const int rc = VerifyChecksumList(dir_.c_str()); rc != 0) {
                char code[16];
                // The code is written as at least four hex digits, for example 0x0012.
                snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
                Add(kChecksumListName, "list", std::string("does not verify [") + code + "]");
            }
        }
    }

    std::string dir_;
    CheckOptions options_;
    std::vector<Problem> problems_;
    // Decimal values of the numeric version keys, by key.
    std::map<std::string, int64_t> numbers_;
    // True once every version key was read and parsed.
    bool versionUsable_ = false;
    // Content size that xz reports for the root archive; empty when it is unknown.
    std::optional<int64_t> rootContent_;
};

}  // namespace

// Escapes only newline and tab and adds quotes, so a name "a", tab, "b" prints as "a\tb" in
// quotes.
std::string Printable(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return "\"" + out + "\"";
}

std::vector<Problem> CheckPackage(const std::string& dir, const CheckOptions& options) {
    // A new Checker per call, so no state is carried from one package to the next.
    return Checker(dir, options).Run();
}

void PrintProblems(const std::vector<Problem>& problems) {
    // Each problem prints as "file: field: text" on its own line.
    for (const Problem& p : problems) printf("%s: %s: %s\n", p.file.c_str(), p.field.c_str(), p.text.c_str());
    fflush(stdout);
}

}  // namespace kestpack

namespace kestpack {

int CheckCommand(int argc, char** argv) {
    CheckOptions options;
    const char* dir = PackageFolderArgument(argc, argv, "allow-dynamic", "usage: kestpack check [--allow-dynamic] PACKAGE_DIR",
                                            &options.allowDynamic);
    // Without a folder from the arguments, the command exits with status 2.
    if (dir == nullptr) return 2;
    const std::vector<Problem> problems = CheckPackage(dir, options);
    PrintProblems(problems);
    return problems.empty() ? 0 : 1;
}

}  // namespace kestpack
