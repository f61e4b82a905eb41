// The device keys and the nonce of the key vault, rebuilt from the device's
// identity each time they are needed and held only in guarded memory.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <utility>

inline constexpr size_t kVaultDigestSize = 16;
inline constexpr size_t kVaultKeySize = crypto_secretbox_KEYBYTES;
inline constexpr size_t kVaultNonceSize = crypto_secretbox_NONCEBYTES;

// A block of libsodium guarded memory, wiped and released with its scope.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size)
        : data_(static_cast<unsigned char*>(sodium_malloc(size))), size_(data_ != nullptr ? size : 0) {}
    GuardedBytes(GuardedBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    GuardedBytes& operator=(GuardedBytes&& other) noexcept {
        if (this != &other) {
            sodium_free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { sodium_free(data_); }

    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    unsigned char* data_;
    size_t size_;
};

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
