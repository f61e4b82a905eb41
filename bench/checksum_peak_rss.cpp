// Verifies DIR/checksum.kest in this process and prints the verdict and the
// process's peak resident set in KiB. VmHWM belongs to this program's own
// address space, unlike ru_maxrss, which keeps the spawning parent's peak.
#include <cstdio>
#include <cstring>

#include "checksum/checksum_list.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: checksum_peak_rss DIR\n", stderr);
        return 2;
    }
    const int rc = VerifyChecksumList(argv[1]);
    long hwm = -1;
    if (FILE* status = fopen("/proc/self/status", "re")) {
        char line[256];
        while (fgets(line, sizeof line, status) != nullptr) {
            if (strncmp(line, "VmHWM:", 6) == 0) sscanf(line + 6, "%ld", &hwm);
        }
        fclose(status);
    }
    printf("0x%04X %ld\n", static_cast<unsigned>(rc), hwm);
    return rc == 0 && hwm > 0 ? 0 : 1;
}
