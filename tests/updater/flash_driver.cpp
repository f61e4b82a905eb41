// Drives the bootloader, factory partition and BIOS steps one at a time in the
// working directory, so the end-to-end scenarios can run them inside the
// appliance sandbox as the update sequence calls them. Prints "rc=<result>".
//
//   flash_driver script [g]       the bootloader script step (g: group update)
//   flash_driver special [g]      the special factory partition update
//   flash_driver bios RELEASE|-   the BIOS update on a kernel of that release
//                                   ("-": its identification cannot be read)
//   flash_driver hw               the hardware version, as "hw=<text>|"
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "updater/flash/bios_update.h"
#include "updater/flash/factory_partition.h"

namespace {
int Report(int rc) {
    printf("rc=%d\n", rc);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    const bool group = argc > 2 && strcmp(argv[2], "g") == 0;
    if (op == "script") return Report(KESTRedBootUpdCheckAndApply(group));
    if (op == "special") return Report(UpdateFactoryPartitionSpecial(group));
    if (op == "bios" && argc > 2) {
        // The sandbox runs on this machine's kernel; the release under test is named here.
        utsname kernel{};
        uname(&kernel);
        snprintf(kernel.release, sizeof kernel.release, "%s", argv[2]);
        return Report(UpdateBiosOnKernel(strcmp(argv[2], "-") == 0 ? nullptr : &kernel));
    }
    if (op == "hw") {
        char model[32];
        const int rc = GetHwVersion(model, sizeof model);
        printf("hw=%s|\n", model);
        return Report(rc);
    }
    fprintf(stderr, "usage: flash_driver script [g] | special [g] | bios RELEASE|- | hw\n");
    return 2;
}
