// kestcksum: writes checksum-list lines for package builders, and checks a
// directory against its list.
//
//   kestcksum [-s] [-C DIR] FILE...   one line per FILE on standard output;
//                                     -s adds the "# Kestcksum" summary line
//   kestcksum -c DIR                  verify DIR/checksum.kest
//
// Names are written as given and read relative to DIR (default: the current
// directory), so the list belongs in DIR. Nothing is written unless every
// file could be listed.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "lib/errors/errors.h"
#include "checksum/checksum_list.h"

KEST_LOG_TAG("tools/kestcksum");

namespace {

int Usage() {
    fputs("usage: kestcksum [-s] [-C DIR] FILE...\n"
          "       kestcksum -c DIR\n",
          stderr);
    return 2;
}

int Verify(const char* dir) {
    const int rc = VerifyChecksumList(dir);
    if (rc != 0) {
        fprintf(stderr, "kestcksum: %s/%s does not verify [0x%04X]\n", dir, kChecksumListName,
                static_cast<unsigned>(rc));
        return 1;
    }
    return 0;
}

int Write(const char* dir, bool summary, int count, char** names) {
    std::string out;
    ChecksumTotals totals;
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        if (!ChecksumNameValid(name)) {
            fprintf(stderr, "kestcksum: a list cannot carry the name \"%s\"\n", name);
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
