// Drives the cluster preparation one operation at a time, so the end-to-end
// scenarios can run it inside the appliance sandbox with stand-in cluster
// tools. Prints "rc=<result>" (and what else the call produced) and exits 0.
//
// "as UID GID effective|dropped OP" first lowers the process's ids: only the
// effective ones (real and saved stay root, as in a daemon that lowered
// itself), or all three (nothing can raise them again).
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccc/ccc.h"

namespace {
int Report(int rc) {
    printf("rc=%d\n", rc);
    fflush(stdout);
    return 0;
}

int Run(const std::string& op) {
    if (op == "running") return Report(CccIsRunning());
    if (op == "incompatible") return Report(CccIsIncompatibleUpgrading());
    if (op == "version") {
        int build = -7, smallFix = -7;
        const int rc = CccCurrentVersionGet(&build, &smallFix);
        printf("build=%d smallfix=%d\n", build, smallFix);
        return Report(rc);
    }
    if (op == "record") {
        int version = -7, critical = -7;
        const int rc = CccCompatibleRecordGet(&version, &critical);
        printf("version=%d critical=%d\n", version, critical);
        return Report(rc);
    }
    if (op == "check") return Report(CccVersionCheck());
    if (op == "prepare") {
        const int rc = CccHostUpgradePrepare();
        printf("code=%d\n", CccPrepareErrorCode(rc));
        return Report(rc);
    }
    if (op == "rollback") return Report(CccUpgradePrepareRollback());
    fprintf(stderr, "usage: ccc_driver [as UID GID effective|dropped] "
                    "running|incompatible|version|record|check|prepare|rollback\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 5 && strcmp(argv[1], "as") == 0) {
        const uid_t uid = static_cast<uid_t>(atoi(argv[2]));
        const gid_t gid = static_cast<gid_t>(atoi(argv[3]));
        const bool dropped = strcmp(argv[4], "dropped") == 0;
        const uid_t keepU = static_cast<uid_t>(-1);
        const gid_t keepG = static_cast<gid_t>(-1);
        if (setresgid(dropped ? gid : keepG, gid, dropped ? gid : keepG) != 0 ||
            setresuid(dropped ? uid : keepU, uid, dropped ? uid : keepU) != 0) {
            perror("lowering ids");
            return 3;
        }
        errno = 0;
        Run(argv[5]);
        printf("euid=%d egid=%d errno=%d\n", static_cast<int>(geteuid()), static_cast<int>(getegid()), errno);
        fflush(stdout);
        // The leak checker of the sanitizer builds inspects the process at exit
        // and needs its ids all alike and the process dumpable again.
        if (!dropped && (setresuid(keepU, 0, keepU) != 0 || setresgid(keepG, 0, keepG) != 0)) return 3;
        prctl(PR_SET_DUMPABLE, 1);
        return 0;
    }
    return argc > 1 ? Run(argv[1]) : Run("");
}
