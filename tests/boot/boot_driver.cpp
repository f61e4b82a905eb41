// Drives the boot-partition and shell-runner operations one at a time, so the
// end-to-end scenarios can exercise them inside the appliance sandbox exactly
// as the updater calls them. Prints "rc=<result>" and exits with 0.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "boot/boot.h"
#include "disk/disk.h"
#include "updater/flash/boot_images.h"
#include "updater/driver/modes.h"
#include "updater/runtime/settings.h"
#include "updater/flash/boot_file.h"
#include "updater/runtime/shell.h"
#include "updater/runtime/root_mount.h"
#include "updater/checks/version_info.h"

namespace {
int Report(int rc) {
    printf("rc=%d\n", rc);
    fflush(stdout);
    return 0;
}

// The image operations run in the patch directory given as the working
// directory, on the volume named by KEST_VOLUME (default /volume1).
void ImageSettings() {
    RunSettings& settings = UPDTSettings();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) settings.patchDir.assign(cwd);
    settings.emmcBoot = UPDTEmmcBootProbe();
    if (const char* volume = getenv("KEST_VOLUME")) settings.volumePath.assign(volume);
}

// A working table marked from the patch directory; prints "init=<result>".
bool MarkedTable(BootImageTable* table) {
    *table = kBootImageTable;
    const int rc = KESTBootInitPatch(*table);
    printf("init=%d\n", rc);
    return rc == 0;
}

// install [small] | backup: on the mounted boot partition, as the update does.
int OnMountedPartition(const std::string& op, bool small) {
    BootPartitionScope boot;
    if (!boot.ok()) return Report(-100);
    BootImageTable table;
    if (!MarkedTable(&table)) return Report(-101);
    if (op == "install") return Report(InstallBootImages(table, small));
    return Report(BackupBootImages(table));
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
    if (op == "execute" && arg) return Report(UPDTExecute(Cmd(arg)));
    if (op == "unmount" && arg) return Report(UPDTUnmountPath(arg));
    if (op == "sys-device") {
        char path[32];
        const int rc = DiskSysDevicePathGet(path, sizeof path);
        printf("device=%s\n", path);
        return Report(rc);
    }
    if (op == "install" || op == "backup") {
        ImageSettings();
        return OnMountedPartition(op, arg != nullptr && strcmp(arg, "small") == 0);
    }
    if (op == "rollback") {
        ImageSettings();
        BootImageTable table;
        if (!MarkedTable(&table)) return Report(-101);
        return Report(RollbackBootImages(table));
    }
    if (op == "remove-backup") {
        ImageSettings();
        return Report(RemoveBootImageBackup());
    }
    if (op == "recovery-copy") {
        ImageSettings();
        return Report(SystemMigrationBackup());
    }
    if (op == "verify") {
        BootPartitionScope boot;
        if (!boot.ok()) return Report(-100);
        return Report(KESTBootVerifyPatch(kBootMountPoint));
    }
    fprintf(stderr, "usage: boot_driver hold|unlock-lock|factory-unlock-lock|mount DEV MNT|remove NAME|"
                    "mount-root DEV|execute CMD|unmount PATH|sys-device\n");
    fprintf(stderr, "       boot_driver install [small]|backup|rollback|remove-backup|recovery-copy|verify\n");
    return 2;
}
