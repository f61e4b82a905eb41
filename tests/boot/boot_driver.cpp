// Drives the boot-partition and shell-runner operations one at a time, so the
// end-to-end scenarios can exercise them inside the appliance sandbox exactly
// as the updater calls them. Prints "rc=<result>" and exits with 0.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "boot/boot.h"
#include "disk/disk.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

namespace {
int Report(int rc) {
    printf("rc=%d\n", rc);
    fflush(stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    struct stat st {};
    UPDTSettings().networkInstall = stat("/initrd", &st) != 0;
    const std::string op = argc > 1 ? argv[1] : "";
    const char* arg = argc > 2 ? argv[2] : nullptr;

    if (op == "hold") {  // holds the boot partition until a line arrives on stdin
        BootPartitionScope boot;
        printf("held=%d\n", boot.ok() ? 1 : 0);
        fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        return Report(boot.Release());
    }
    if (op == "unlock-lock") {
        BootPartitionScope boot;
        return Report(boot.ok() ? 0 : -1);
    }
    if (op == "factory-unlock-lock") {
        FactoryPartitionScope factory;
        return Report(factory.ok() ? 0 : -1);
    }
    if (op == "mount" && argc > 3) return Report(KESTBootMountDevice(argv[2], argv[3]));
    if (op == "remove" && arg) return Report(RemoveBootPartitionFile(arg));
    if (op == "mount-root" && arg) return Report(MountRootPartition(arg));
    if (op == "execute" && arg) return Report(UPDTExecute(arg));
    if (op == "unmount" && arg) return Report(UPDTUnmountPath(arg));
    if (op == "sys-device") {
        char path[32];
        const int rc = DiskSysDevicePathGet(path, sizeof path);
        printf("device=%s\n", path);
        return Report(rc);
    }
    fprintf(stderr, "usage: boot_driver hold|unlock-lock|factory-unlock-lock|mount DEV MNT|remove NAME|"
                    "mount-root DEV|execute CMD|unmount PATH|sys-device\n");
    return 2;
}
