// The pre-upgrade hooks: prepare the cluster, tell the high-availability peer
// an upgrade is coming, and carry the key vault over to the current device key.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ccc/ccc.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file_replace.h"
#include "lib/file/file.h"
#include "lib/proc/proc.h"
#include "lib/system/system.h"
#include "updater/hooks/hooks.h"
#include "vault/vault.h"
#include "vault/vault_keys.h"

KEST_LOG_TAG("updater_hook_pre_lib");

// Inserted before the handler's "STRUCT  " case: a branch for "UPDT_PRE" that
// waits in the background until an update marker exists and this node is in
// standby, then keeps clearing the peer-busy flag until the node is online.
const char kHaHandlerSedScript[] =
    R"sed(/"STRUCT  ")/ i )sed"
    R"sed("UPDT_PRE")\n)sed"
    R"sed(log "[UPDT_PRE]"\n)sed"
    R"sed({\n)sed"
    R"sed(while [ 1 ]; do\n)sed"
    R"sed(if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/kestha --local-name)\\>")" ]; then\n)sed"
    R"sed(break\n)sed"
    R"sed(fi\n)sed"
    R"sed(sleep 1\n)sed"
    R"sed(done\n)sed"
    R"sed(count=0\n)sed"
    R"sed(while [ 1 ]; do\n)sed"
    R"sed(if [ -f /tmp/ha/ha_remote_busy ]; then\n)sed"
    R"sed(/bin/rm /tmp/ha/ha_remote_busy\n)sed"
    R"sed(fi\n)sed"
    R"sed(if [ $count -ge 10 ]; then\n)sed"
    R"sed(if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/kestha --local-name)\\>")" ]; then\n)sed"
    R"sed(break\n)sed"
    R"sed(fi\n)sed"
    R"sed(count=0\n)sed"
    R"sed(else\n)sed"
    R"sed(count=$(( count + 1 ))\n)sed"
    R"sed(sleep 1\n)sed"
    R"sed(fi\n)sed"
    R"sed(done\n)sed"
    R"sed(}&\n)sed"
    R"sed(;;)sed";

namespace {

constexpr char kKestha[] = "/usr/kest/kestha/sbin/kestha";
constexpr char kHandler[] = "/tmp/ha/handle_ais.sh";
constexpr char kPairFailoverInfo[] = "/var/packages/PairFailover/INFO";
constexpr size_t kArgSize = 1024;  // 1023 characters and the NUL

const char* const kOldPkiLibraries[] = {
    "/var/packages/Quayside/target/lib/libkestpki.so",
    "/var/packages/Quayside/target/lib/libkestpki.so.6",
    "/var/packages/Hypervane/target/lib/libkestpki.so",
    "/var/packages/Hypervane/target/lib/libkestpki.so.6",
    "/var/packages/Letterbox/target/lib/libkestpki.so",
    "/var/packages/Letterbox/target/lib/libkestpki.so.6",
    "/var/packages/Farpoint/target/lib/libkestpki.so",
    "/var/packages/Farpoint/target/lib/libkestpki.so.6",
};

// Removes the old library copies, every failure ignored, and syncs each folder
// that held one. The vault under the current key is what a later run goes by,
// so a removal cut short (a kill, or a power loss before the folder reached the
// disk) must be done again by that run: it runs whether this run re-keyed the
// vault or found it re-keyed already.
void RemoveOldPkiLibraries() {
    for (const char* library : kOldPkiLibraries) {
        unlink(library);
        SyncFolderOf(library);
    }
}

// The handler is run by the pair's daemon as root: only a root-owned regular
// file is edited and pushed to the peer, never something planted in /tmp.
bool HandlerIsSound() { return IsRegularFileOfRoot(kHandler); }

// Formats into `buffer` (kArgSize); false when the text does not fit, since a
// cut destination or node name would address something else.
template <typename... Args>
bool Format(char (&buffer)[kArgSize], const char* format, Args... args) {
    const int n = snprintf(buffer, kArgSize, format, args...);
    return n >= 0 && static_cast<size_t>(n) < kArgSize;
}

}  // namespace

int32_t UPDTHookClusterPre() {
    if (CccIsRunning() == 0) return 0;
    // 0 and 1 go on; 2 gives 56, 3 gives 58, everything else 57.
    return CccPrepareErrorCode(CccHostUpgradePrepare());
}

int32_t UPDTHookHaPre() {
    if (VLIBCHaIsRunning() != 1 || VLIBCHaIsActive() != 1 || PathPresent(kPairFailoverInfo)) return 0;

    char word[64] = {};
    {
        ProcStream status(VLIBCProcPopen(kKestha, "r", "--status", nullptr));
        if (!status || fscanf(status.get(), "%63s\n", word) != 1) {
            KLOG(LOG_ERR, "%s:%d Failed to get HA status");
            return -1;
        }
        if (strcmp(word, "healthy") != 0) {
            KLOG(LOG_ERR, "%s:%d HA is not healthy(%s), skip run pre hook", word);
            return 0;
        }
    }

    char remoteName[kArgSize] = {};
    {
        ProcStream name(VLIBCProcPopen(kKestha, "r", "--remote-name", nullptr));
        if (!name || fscanf(name.get(), "%1023s\n", remoteName) != 1 || remoteName[0] == '\0') {
            KLOG(LOG_ERR, "%s:%d Failed to get remote host name");
            return -1;
        }
    }

    char remoteIp[kArgSize] = {};
    ProcStream ip(VLIBCProcPopen(kKestha, "r", "--remote-drbdip", nullptr));
    if (ip && VLIBCProcFgets(remoteIp, sizeof remoteIp, ip.get()) != nullptr) {
        // The tool ends its line; inside "root@%s::kestha_root" the line end
        // would make every copy to the peer fail.
        size_t n = strlen(remoteIp);
        if (n > 0 && remoteIp[n - 1] == '\n') remoteIp[--n] = '\0';
        if (n > 0 && remoteIp[n - 1] == '\r') remoteIp[--n] = '\0';
    }
    if (!ip || remoteIp[0] == '\0') {
        KLOG(LOG_ERR, "%s:%d Failed to get remote drbd ip");
        return -1;
    }

    if (!HandlerIsSound() || VLIBCProcExeclDetached("/bin/sed", "-i", kHaHandlerSedScript, kHandler) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to sed file: %s", kHandler);
        return -1;
    }

    char destination[kArgSize];
    if (!Format(destination, "root@%s::kestha_root", remoteIp) ||
        VLIBCProcExecl("/usr/bin/rsync", 0xbb, "--port=874", "-ltsRcp",
                       "--password-file=/usr/kest/kestha/etc/confsync/rsync.pw", kHandler, destination,
                       nullptr) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to sync the updated handle ais file to remote");
        return -1;
    }

    char node[kArgSize];
    char message[kArgSize];
    if (!Format(node, "--node=%s", remoteName) || !Format(message, "--mesg=%s", "UPDT_PRE") ||
        VLIBCProcExeclDetached("/bin/crm_node", node, message) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int32_t UpdateKestPKIVaultKey() {
    if (sodium_init() < 0) return -1;
    if (!VaultOpen()) {
        // Nothing is held after a failed open: closing would release a lock
        // another process holds and lower the install counter below its mark.
        KLOG(LOG_ERR, "%s:%d UpdateKestPKIVaultKey fail (open)");
        return -1;
    }
    int32_t result = 0;
    if (VaultIsCurrent()) {
        KLOG(LOG_ERR, "%s:%d new vault, skip update");
        RemoveOldPkiLibraries();
    } else {
        GuardedBytes plain(kVaultPlainSize);
        if (!plain || !VaultLoad(plain.data(), plain.size())) {
            KLOG(LOG_ERR, "%s:%d UpdateKestPKIVaultKey fail (load)");
            result = -1;
        } else if (!VaultFlush(plain.data(), plain.size())) {
            KLOG(LOG_ERR, "%s:%d UpdateKestPKIVaultKey fail (flush)");
            result = -1;
        } else {
            RemoveOldPkiLibraries();
        }
    }
    if (!VaultClose()) KLOG(LOG_ERR, "%s:%d UpdateKestPKIVaultKey fail (close)");
    return result;
}
