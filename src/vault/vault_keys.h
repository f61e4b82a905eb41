// The device keys and the nonce of the key vault, rebuilt from the device's
// identity each time they are needed and held only in guarded memory.
#pragma once

#include <sodium.h>

#include <cstddef>

#include "lib/errors/scoped.h"

inline constexpr size_t kVaultDigestSize = 16;
inline constexpr size_t kVaultKeySize = crypto_secretbox_KEYBYTES;
inline constexpr size_t kVaultNonceSize = crypto_secretbox_NONCEBYTES;

// Each fills `out` (of the size its name gives) and returns true, or false
// when an input of the device cannot be read.
bool VaultSerialDigest(unsigned char out[kVaultDigestSize]);
bool VaultMacDigest(unsigned char out[kVaultDigestSize]);
bool VaultProcessorDigest(unsigned char out[kVaultDigestSize]);
// `path` is "/proc/cpuinfo" outside tests.
bool VaultCpuinfoDigest(unsigned char out[kVaultDigestSize], const char* path = "/proc/cpuinfo");

bool VaultCurrentKey(unsigned char out[kVaultKeySize]);
bool VaultLegacyKey(unsigned char out[kVaultKeySize]);
bool VaultNonce(unsigned char out[kVaultNonceSize]);
