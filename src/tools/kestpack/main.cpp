// kestpack: makes, checks and describes update packages for package builders.
//
//   kestpack create -o DIR --version FILE --zimage FILE --rd FILE ... --updater FILE
//   kestpack check PACKAGE_DIR
//   kestpack info PACKAGE_DIR [--json]
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "tools/kestpack/kestpack.h"

#ifndef KEST_VERSION
// Used when the build does not define KEST_VERSION; --version prints it.
#define KEST_VERSION "unknown"
#endif

namespace kestpack {
namespace {

constexpr const char kUsage[] =
    "usage: kestpack create -o DIR --version FILE --zimage FILE --rd FILE --grub-cksum FILE\n"
    "                       (--root-tree DIR | --root-tar FILE) --updater FILE [OPTION...]\n"
    "       kestpack check [--allow-dynamic] PACKAGE_DIR\n"
    "       kestpack info [--json] PACKAGE_DIR\n"
    "       kestpack --help | --version\n";

constexpr const char kHelp[] =
    "\n"
    "Makes, checks and describes update packages of the KOS updater.\n"
    "\n"
    "create   builds a package directory: the root file system as a multi-block xz\n"
    "         archive (hda1.tgz), the images, VERSION with its extract sizes filled in,\n"
    "         the updater, the modes the updater needs and checksum.kest; then checks it.\n"
    "         The same inputs give the same package, byte for byte.\n"
    "  -o, --output DIR        the package directory (absent or empty)\n"
    "  --version FILE          VERSION: unique, majorversion, minorversion, buildphase,\n"
    "                          buildnumber, productversion; missing extract sizes are filled in\n"
    "  --zimage FILE, --rd FILE, --grub-cksum FILE, --vendor FILE   the boot images\n"
    "  --root-tree DIR         the root file system, archived with fixed order, owners and times\n"
    "  --root-tar FILE         or its tar, compressed as it is\n"
    "  --packages DIR          the packages folder\n"
    "  --indexdb FILE, --hdpack FILE, --fw-tool FILE   index database, hardware-pack image,\n"
    "                          disk-controller firmware tool\n"
    "  --add FILE              another file under its own name (bootloader files, BIOS, markers)\n"
    "  --updater FILE          the self-contained updater program\n"
    "  --block-size SIZE       xz block size (default 16MiB)\n"
    "  --allow-dynamic         accept an updater that needs the dynamic loader\n"
    "check    names every problem the updater would meet, one line each:\n"
    "         FILE: FIELD: what is wrong. Exit 0 only when there is none.\n"
    "info     model, version, build and what the package updates; --json for the\n"
    "         machine-readable form (schema: kestpack-info.schema.json)\n"
    "\n"
    "Exit status: 0 done, 1 problems found or the package could not be made, 2 usage.\n";

}  // namespace

// argv[0] is the command's name. optind is reset because getopt's position is global and main
// shifted argv.
const char* PackageFolderArgument(int argc, char** argv, const char* flag, const char* usage, bool* flagSet) {
    // The one long option returns 'f', and the empty short-option string means no short options
    // are accepted.
    const option options[] = {{flag, no_argument, nullptr, 'f'}, {nullptr, 0, nullptr, 0}};
    optind = 1;
    int opt;
    // Each time the flag appears, flagSet becomes true. It is never cleared, so the caller must
    // start it false.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        if (opt != 'f') return nullptr;  // getopt has said what is wrong
        *flagSet = true;
    }
    // Exactly one operand must remain after the options; otherwise the usage line is printed.
    if (optind + 1 != argc) {
        fprintf(stderr, "%s\n", usage);
        return nullptr;
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as the package folder.
    if (stat(argv[optind], &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kestpack: %s: not a package folder\n", argv[optind]);
        return nullptr;
    }
    return argv[optind];
}

}  // namespace kestpack

int main(int argc, char** argv) {
    using namespace kestpack;
    // --help, -h and --version are recognized only as the first argument, before any command name.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("kestpack %s\n", KEST_VERSION);
        return 0;
    }
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Each command reads its own options after its name.
    const char* command = argv[1];
    // Each command gets argv shifted by one, so its own name sits in argv[0], where getopt_long
    // does not look for options.
    if (strcmp(command, "create") == 0) return CreateCommand(argc - 1, argv + 1);
    if (strcmp(command, "check") == 0) return CheckCommand(argc - 1, argv + 1);
    if (strcmp(command, "info") == 0) return InfoCommand(argc - 1, argv + 1);
    fprintf(stderr, "kestpack: no command \"%s\"\n", command);
    fputs(kUsage, stderr);
    return 2;
}
