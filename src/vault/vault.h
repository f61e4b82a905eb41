// The key vault: a 512-byte secret box "Sone.9" at the top of the boot
// partition, sealed with a key that is stored nowhere but rebuilt at run time
// from the device's identity. The updater only carries the 496 plaintext
// bytes over from the legacy key to the current one; it never reads them.
//
// The caller initialises libsodium before any of these runs.
#pragma once

#include <cstddef>

inline constexpr size_t kVaultPlainSize = 496;
inline constexpr size_t kVaultFileSize = 512;  // authenticator, then ciphertext
inline constexpr const char* kVaultFile = "/tmp/bootmnt/Sone.9";

// Takes the boot lock and mounts the boot partition (up to five attempts).
// On false nothing is held, so VaultClose must not follow.
bool VaultOpen();
// Unmounts and gives the lock back; only after a successful VaultOpen.
bool VaultClose();
// The vault file opens and authenticates under the current device key.
bool VaultIsCurrent();
// Opens the vault under the legacy device key into `plain` (size 496).
bool VaultLoad(unsigned char* plain, size_t size);
// Seals `plain` (size 496) under the current device key and replaces the
// vault file with it, owner and mode kept; on failure the old file stays as it was.
bool VaultFlush(const unsigned char* plain, size_t size);
