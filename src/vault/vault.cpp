// The vault file on the boot partition: open, check, load under the legacy key
// and write back under the current one. The log lines carry no "tag:line"
// head; nothing secret is ever logged.
#include "vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/boot.h"
#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file_replace.h"
#include "vault/vault_keys.h"

KEST_LOG_TAG("vault/vault");

namespace {

constexpr int kAttempts = 5;
static_assert(kVaultFileSize == kVaultPlainSize + crypto_secretbox_MACBYTES);

// Opens the vault file read-only without following a link or blocking on
// something planted in its place.
int OpenVault() { return open(kVaultFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); }

// Reads up to 512 bytes; true when all 512 came.
bool ReadSealed(int fd, unsigned char* sealed) {
    size_t got = 0;
    while (got < kVaultFileSize) {
        const ssize_t n = read(fd, sealed + got, kVaultFileSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void CloseLoaded(UniqueFd& fd) {
    if (close(fd.release()) != 0) syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
}

bool FlushFailed(const char* what) {
    syslog(LOG_CRIT, "unable to flush the Vault (%s), %s", what, strerror(errno));
    return false;
}

// The key `derive` makes and the nonce, each in guarded memory; false, with
// `keyFailure` or the nonce line logged, when either cannot be made.
bool KeyAndNonce(bool (*derive)(unsigned char*), const char* keyFailure, GuardedBytes& key, GuardedBytes& nonce) {
    if (!key || !derive(key.data())) {
        syslog(LOG_ERR, "%s", keyFailure);
        return false;
    }
    if (!nonce || !VaultNonce(nonce.data())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

}  // namespace

bool VaultOpen() {
    // KESTBootUnlock holds nothing after a failure, so a retry needs no
    // unlock before it; releasing a lock not held would let a second process in.
    for (int attempt = 0; attempt < kAttempts; ++attempt)
        if (KESTBootUnlock() == 0) return true;
    return false;
}

bool VaultClose() {
    for (int attempt = 0; attempt < kAttempts; ++attempt)
        if (KESTBootLock() == 0) return true;
    return false;
}

bool VaultLoad(unsigned char* plain, size_t size) {
    if (plain == nullptr || size != kVaultPlainSize) return false;
    GuardedBytes key(kVaultKeySize);
    GuardedBytes nonce(kVaultNonceSize);
    if (!KeyAndNonce(VaultLegacyKey, "fail to get legacy key", key, nonce)) return false;
    UniqueFd fd(OpenVault());
    if (!fd) {
        syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return false;
    }
    if (st.st_size != static_cast<off_t>(kVaultFileSize)) {
        syslog(LOG_CRIT, "invalid Vault: st_size");
        return false;
    }
    GuardedBytes sealed(kVaultFileSize);
    if (!sealed) return false;
    sodium_memzero(sealed.data(), sealed.size());
    if (!ReadSealed(fd.get(), sealed.data())) {
        syslog(LOG_ERR, "unable to read the Vault");
        return false;
    }
    const bool opened =
        crypto_secretbox_open_easy(plain, sealed.data(), kVaultFileSize, nonce.data(), key.data()) == 0;
    if (!opened) {
        sodium_memzero(plain, size);
        syslog(LOG_ERR, "fail to decrypt vault");
    }
    CloseLoaded(fd);
    return opened;
}

bool VaultIsCurrent() {
    GuardedBytes key(kVaultKeySize);
    GuardedBytes nonce(kVaultNonceSize);
    if (!KeyAndNonce(VaultCurrentKey, "fail to get legacy key", key, nonce)) return false;
    UniqueFd fd(OpenVault());
    if (!fd) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kVaultFileSize))
        return false;
    GuardedBytes sealed(kVaultFileSize);
    GuardedBytes scratch(kVaultPlainSize);
    if (!sealed || !scratch) return false;
    sodium_memzero(sealed.data(), sealed.size());
    if (!ReadSealed(fd.get(), sealed.data())) {
        syslog(LOG_ERR, "unable to read the Vault");
        return false;
    }
    const bool current =
        crypto_secretbox_open_easy(scratch.data(), sealed.data(), kVaultFileSize, nonce.data(), key.data()) == 0;
    CloseLoaded(fd);
    return current;
}

bool VaultFlush(const unsigned char* plain, size_t size) {
    if (plain == nullptr || size != kVaultPlainSize) return false;
    GuardedBytes key(kVaultKeySize);
    GuardedBytes nonce(kVaultNonceSize);
    if (!KeyAndNonce(VaultCurrentKey, "fail to get key", key, nonce)) return false;
    GuardedBytes sealed(kVaultFileSize);
    if (!sealed || crypto_secretbox_easy(sealed.data(), plain, kVaultPlainSize, nonce.data(), key.data()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // The boot partition is ext2, without a journal. The vault is rewritten
    // in its own block, a single sector's write, so a power cut leaves the
    // old vault or the new one: no new inode or folder entry is made, which
    // a cut could leave for the boot's fsck to refuse (an inode no folder
    // holds after a rename), no block is allocated, so a full partition does
    // not stop it, and the file keeps its owner and mode for its other users.
    // Only a vault that is not there is created (0400 of root).
    UniqueFd fd(open(kVaultFile, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_SYNC));
    bool created = false;
    if (!fd && errno == ENOENT) {
        fd.reset(open(kVaultFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_SYNC, 0400));
        created = true;
    }
    if (!fd) return FlushFailed("open");
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return FlushFailed("open");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FlushFailed("open");
    }
    // Anything but the vault's own size is cut back: what stays beyond the
    // 512 bytes would make the vault unreadable.
    if (st.st_size > static_cast<off_t>(kVaultFileSize) && ftruncate(fd.get(), kVaultFileSize) != 0)
        return FlushFailed("write");
    const ssize_t written = pwrite(fd.get(), sealed.data(), kVaultFileSize, 0);
    if (written != static_cast<ssize_t>(kVaultFileSize)) {
        if (written >= 0) errno = ENOSPC;  // a short write: the partition filled up
        return FlushFailed("write");
    }
    if (fsync(fd.get()) != 0) return FlushFailed("fsync");
    if (close(fd.release()) != 0) return FlushFailed("close");
    if (created) {
        if (const int error = SyncFolderOf(kVaultFile); error != 0)
            syslog(LOG_ERR, "unable to sync the Vault directory, %s", strerror(error));
    }
    return true;
}
