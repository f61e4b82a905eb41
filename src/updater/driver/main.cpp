// Entry point: start-up, the command line and the choice of run mode.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/errors/errors.h"
#include "updater/driver/update_run.h"
#include "updater/driver/banner.h"
#include "updater/driver/modes.h"
#include "updater/driver/update_sequence.h"
#include "checksum/checksum_list.h"
#include "updater/checks/package_verdict.h"
#include "updater/checks/version_gate.h"
#include "updater/flash/factory_partition.h"
#include "updater/hooks/hooks.h"
#include "updater/runtime/report.h"
#include "updater/runtime/settings.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater");

namespace {

constexpr const char* kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char* kDisableNcqScript = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";

// The update service may start us with signals ignored or blocked, and both
// survive exec. With SIGCHLD ignored every child is reaped unseen, its wait
// reports ECHILD and a failed command would count as done; a blocked SIGTERM
// would let a stop request hang. Start from the defaults, before anything
// forks. Only ignored dispositions can come through exec, so a handler found
// here (a sanitizer's) is ours and stays.
void ResetSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_IGN) continue;
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(sig, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The modes the system's files and folders are made with (the mount point,
// the BIOS device nodes, files copied onto the partitions) must not depend on
// the mask of whoever started us: with group write let through, the mount
// point would be refused as not root's alone and no run could open the boot
// partition. Start from the usual mask of system programs.
constexpr mode_t kUmask = 022;

bool PathExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// -f and -b take their directory from the word after the option; on failing to
// enter it the run ends with 3 and leaves no progress entry.
int EnterModeDirectory(RunSettings& settings, int argc, char** argv) {
    settings.patchDir.assign(argc > 2 && argv[2] != nullptr ? argv[2] : "");
    if (chdir(settings.patchDir.c_str()) != 0) {
        const int err = errno;
        KLOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return 3;
    }
    // The patch directory is the working directory from here on; the run
    // names it by its absolute path, so a relative argument cannot point
    // somewhere else once entered.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) settings.patchDir.assign(cwd);
    return 0;
}

// The progress value a command line the program refuses has always shown the
// update service (the exit status itself is 255).
constexpr int kBadOptionProgress = 21;

int BadOption(int letter) {
    KLOG(LOG_ERR, "%s:%d updater: invalid option [%c]", letter);
    UPDTProgressWrite(Stage::kChecks, -kBadOptionProgress);
    return -1;
}

int RunModes(UpdateRun& run, int argc, char** argv) {
    RunSettings& settings = run.settings;
    const RunFlags& flags = run.flags;
    settings.networkInstall = !PathExists("/initrd");

    if (settings.networkInstall && PathExists(kDisableNcqScript)) {
        if (UPDTShellStatus(Cmd(kDisableNcqScript)) == 0) KLOG(LOG_ERR, "%s:%d Disable NCQ done");
    }

    if (flags.checkVersionOnDisk) {
        if (!settings.networkInstall) {
            KLOG(LOG_ERR, "%s:%d Bad parameters: is network install: %d", 0);
            return -1;
        }
        return CheckVersionOnDisk(settings.volumePath.c_str());
    }
    if (flags.checkRecoverPatch) {
        char path[1024];
        snprintf(path, sizeof path, "%s%s", flags.recoverRoot.c_str(), "/.kest/patch");
        if (KESTBootVerifyPatch(path) == 0) return 0;
        KLOG(LOG_ERR, "%s:%d fail to verify recover patch at %s", path);
        return -1;
    }
    if (!settings.networkInstall) {
        if (flags.fullVolumeCheck) return CheckPackageSizeFullVolume(settings);
        if (flags.preHook) return UPDTHookRun(1);
        if (flags.postHook) return UPDTHookRun(0);
    }
    return UpdateSequence(run, argc > 0 ? argv[0] : nullptr);
}

int UpdaterMain(int argc, char** argv) {
    UpdateRun& run = UPDTCurrentRun();
    RunSettings& settings = run.settings;
    RunFlags& flags = run.flags;

    UPDTForkHandlersRegister();
    settings.emmcBoot = UPDTEmmcBootProbe();
    KLOG(LOG_ERR, "%s:%d Start of the updater...");
    UPDTLogWrite("Start of the update...");
    settings.volumePath.assign("/volume1");
    settings.language.assign("enu");

    int opt;
    // "+": the options end at the first word that is not one, as POSIX has it;
    // GNU's getopt would read on past it.
    const std::string posixOptions = std::string("+") + kOptions;
    while ((opt = getopt(argc, argv, posixOptions.c_str())) != -1) {
        switch (opt) {
        case 'h':
            UPDTBannerPrint(__DATE__);
            UPDTUsagePrint();
            return 0;
        case 'g':
            settings.groupUpdate = true;
            if (settings.emmcBoot) settings.volumePath.assign("/tmp");
            break;
        case 'x': flags.forceDecompress = true; break;
        case 's': flags.finalLetterS = true; break;
        case 'p':
            flags.fullVolumeCheck = true;
            settings.programPath.assign(argv[0]);
            break;
        case 'v': settings.volumePath.assign(optarg); break;
        case 'i': flags.keepRecoveryCopy = true; break;
        case 'r':
            settings.smallUpdate = true;
            settings.volumePath.assign(optarg);
            break;
        case 'd':
            flags.checkVersionOnDisk = true;
            settings.volumePath.assign(optarg);
            break;
        case 'a':
            flags.checkRecoverPatch = true;
            flags.recoverRoot.assign(optarg);
            break;
        case 'f':
        case 'b': {
            if (const int entered = EnterModeDirectory(settings, argc, argv); entered != 0) return entered;
            return opt == 'f' ? UpdateFactoryPartition() : UPDTModeBiosUpdate();
        }
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                flags.preHook = true;
            } else if (strcmp(optarg, "post") == 0) {
                flags.postHook = true;
            } else {
                KLOG(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]");
                UPDTProgressWrite(Stage::kChecks, -kBadOptionProgress);
                return -1;
            }
            break;
        case 'l':
            if (optarg[0] != '\0') settings.language.assign(optarg);
            break;
        default:
            return BadOption(opt);
        }
    }
    return RunModes(run, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    ResetSignals();
    umask(kUmask);
    return UpdaterMain(argc, argv) & 0xff;
}
