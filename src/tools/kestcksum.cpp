// kestcksum: writes checksum-list lines for package builders, and checks a
// directory against its list.
//
//   kestcksum [-s] [-C DIR] FILE...   one line per FILE on standard output;
//                                     -s adds the "# Kestcksum" summary line
//   kestcksum -c DIR                  verify DIR/checksum.kest, naming each
//                                     file that does not match its line
//
// Names are written as given and read relative to DIR (default: the current
// directory), so the list belongs in DIR. Nothing is written unless every
// file could be listed.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/errors/errors.h"
#include "checksum/checksum_list.h"

KEST_LOG_TAG("tools/kestcksum");

namespace {

#ifndef KEST_VERSION
#define KEST_VERSION "unknown"
#endif

constexpr const char kUsage[] =
    "usage: kestcksum [-s] [-C DIR] FILE...\n"
    "       kestcksum -c DIR\n"
    "       kestcksum --help | --version\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

int Help() {
    fputs(kUsage, stdout);
    fputs("\n"
          "Writes the checksum-list lines of the KOS updater (\"CRC SIZE NAME KEY SUM\")\n"
          "for each FILE on standard output, or checks a folder against its list.\n"
          "  -s      add the \"# Kestcksum\" summary line\n"
          "  -C DIR  read the FILEs in DIR; the list belongs in DIR\n"
          "  -c DIR  verify DIR/checksum.kest and name each file that does not match\n"
          "FILE is a plain file name as the list carries it: no folder, blank, tab or\n"
          "line end. Exit status: 0 done, 1 a file could not be listed or the list does\n"
          "not verify, 2 usage.\n",
          stdout);
    return 0;
}

int Verify(const char* dir) {
    const int rc = VerifyChecksumList(dir);
    if (rc == 0) return 0;
    const ChecksumListReading reading = ChecksumListExplain(dir);
    if (!reading.opened) {
        fprintf(stderr, "kestcksum: %s/%s: %s\n", dir, kChecksumListName, strerror(reading.openErrno));
        return 1;
    }
    for (const ChecksumLineProblem& p : reading.problems) {
        fprintf(stderr, "kestcksum: %s/%s line %d: %s%s%s\n", dir, kChecksumListName, p.line, p.name.c_str(),
                p.name.empty() ? "" : ": ", p.problem.c_str());
    }
    fprintf(stderr, "kestcksum: %s/%s does not verify [0x%04X]\n", dir, kChecksumListName, static_cast<unsigned>(rc));
    return 1;
}

// Why a file cannot be read, in the system's words; empty when it can.
std::string ReadError(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return strerror(errno);
    close(fd);
    return {};
}

int Write(const char* dir, bool summary, int count, char** names) {
    std::string out;
    ChecksumTotals totals;
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        if (!ChecksumNameValid(name)) {
            fprintf(stderr,
                    "kestcksum: a list cannot carry the name \"%s\": list names are plain file names (no folder,"
                    " blank, tab or line end); use -C DIR for the folder\n",
                    name);
            return 1;
        }
        const std::string path = dir != nullptr ? std::string(dir) + "/" + name : std::string(name);
        // The check reads the name beside the list's directory ("." without
        // -C); a longer path would be refused there, so the line is not written.
        const std::string checked = std::string(dir != nullptr ? dir : ".") + "/" + name;
        if (checked.size() > kChecksumNameMax) {
            fprintf(stderr, "kestcksum: %s is longer than a list can check\n", checked.c_str());
            return 1;
        }
        if (const std::string error = ReadError(path); !error.empty()) {
            fprintf(stderr, "kestcksum: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        ChecksumEntry entry;
        if (const int rc = ChecksumEntryMake(path.c_str(), &entry); rc != 0) {
            fprintf(stderr, "kestcksum: cannot checksum %s [0x%04X]\n", path.c_str(), static_cast<unsigned>(rc));
            return 1;
        }
        out += ChecksumLineFormat(entry, name);
        ChecksumTotalsAdd(&totals, entry);
    }
    if (summary) out += ChecksumSummaryFormat(totals);
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        fputs("kestcksum: cannot write the list\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0) return Help();
        if (strcmp(argv[i], "--version") == 0) {
            printf("kestcksum %s\n", KEST_VERSION);
            return 0;
        }
    }
    const char* dir = nullptr;
    const char* verifyDir = nullptr;
    bool summary = false;
    int opt;
    while ((opt = getopt(argc, argv, "sC:c:")) != -1) {
        switch (opt) {
        case 's': summary = true; break;
        case 'C': dir = optarg; break;
        case 'c': verifyDir = optarg; break;
        default: return Usage();
        }
    }
    if (verifyDir != nullptr) return optind == argc && dir == nullptr && !summary ? Verify(verifyDir) : Usage();
    if (optind == argc) return Usage();
    return Write(dir, summary, argc - optind, argv + optind);
}
