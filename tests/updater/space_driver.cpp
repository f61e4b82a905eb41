// Drives the space checks one at a time, so the end-to-end scenarios can run
// them inside the appliance sandbox against real devices and mounts, exactly
// as the update calls them. Prints "rc=<result>" (and the values the call
// produced) and exits with 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/checks/space_check.h"
#include "updater/checks/space_rules.h"
#include "updater/runtime/settings.h"

namespace {
int Report(long long rc) {
    printf("rc=%lld\n", rc);
    fflush(stdout);
    return 0;
}

int64_t Number(const char* text) { return strtoll(text, nullptr, 10); }
}  // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "partition" && argc > 3) {
        unsigned long long start = 0;
        unsigned type = 0;
        const long long size = RCPartitionConfigs(atoi(argv[2]), argv[3], &start, &type);
        printf("start=%llu type=%x\n", start, type);
        return Report(size);
    }
    if (op == "system-size" && argc > 2) return Report(CheckSystemPartitionSize(Number(argv[2])));
    if (op == "volume-rule" && argc > 3) {
        // As the pre-update check applies it: the message only after a complete walk.
        const int rc = VolumeFreeSpaceRule(argv[2], Number(argv[3]));
        if (rc == 1) WriteInsufficientCapacityMessage(Number(argv[3]));
        return Report(rc);
    }
    if (op == "staging" && argc > 6) {
        PatchVersionInfo record{};
        record.extractSize = Number(argv[3]);
        record.packageExtractSize = Number(argv[4]);
        record.indexDbExtractSize = Number(argv[5]);
        record.hdPackImgExtractSize = Number(argv[6]);
        return Report(StagingShouldUnpack(argv[2], record) ? 1 : 0);
    }
    if (op == "check-package" && argc > 3) {
        // check-package NETWORK PATCHDIR: the run settings as the entry point leaves them.
        UPDTSettings().networkInstall = atoi(argv[2]) != 0;
        UPDTSettings().patchDir.assign(argv[3]);
        PatchVersionInfo patch{};
        const int rc = CheckPackageSize(UPDTSettings(), &patch);
        printf("extract=%lld package=%lld\n", static_cast<long long>(patch.extractSize),
               static_cast<long long>(patch.packageExtractSize));
        return Report(rc);
    }
    fprintf(stderr, "usage: space_driver partition N DISK|system-size KIB|volume-rule TAG NEED|"
                    "staging VOLUME E P I H|check-package NETWORK PATCHDIR\n");
    return 2;
}
