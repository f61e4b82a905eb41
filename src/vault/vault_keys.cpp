// How the vault's keys come from the device: digests of the serial number, the
// internal MAC addresses and the processor (current key) or the text of
// /proc/cpuinfo (legacy key). Every intermediate value sits in guarded memory.
#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/system/system.h"
#include "vault/vault_keys.h"

KEST_LOG_TAG("vault/vault_keys");

namespace {

constexpr int kSerialSize = 36;
constexpr size_t kCpuSignatureSize = 4;
constexpr size_t kBrandSize = 48;
// /proc/cpuinfo of the largest machines stays far below this; a bigger text
// is not a processor listing.
constexpr size_t kCpuinfoMax = 16u << 20;
constexpr size_t kCpuinfoChunk = 4096;

bool Hash(unsigned char* out, size_t outSize, const unsigned char* in, size_t inSize) {
    return crypto_generichash(out, outSize, in, inSize, nullptr, 0) == 0;
}

// The serial number text (NUL-terminated) in guarded memory, or nothing when
// it cannot be read. (A block of size 0 is no failure value: sodium_malloc(0)
// hands out a real pointer that sits right on a guard page.)
std::optional<GuardedBytes> ReadSerial() {
    GuardedBytes serial(kSerialSize);
    if (!serial || VLIBCSerialNumberGet(reinterpret_cast<char*>(serial.data()), kSerialSize, 0) != 0)
        return std::nullopt;
    return serial;
}

// The digest of the serial number text, `outSize` bytes long.
bool HashSerial(unsigned char* out, size_t outSize) {
    const std::optional<GuardedBytes> serial = ReadSerial();
    if (!serial) return false;
    const size_t length = strnlen(reinterpret_cast<const char*>(serial->data()), serial->size());
    return Hash(out, outSize, serial->data(), length);
}

// BLAKE2b-256 of three 16-byte digests in order.
bool KeyOf(unsigned char out[kVaultKeySize], const unsigned char* a, const unsigned char* b,
           const unsigned char* c) {
    GuardedBytes state(sizeof(crypto_generichash_state));
    if (!state) return false;
    auto* st = reinterpret_cast<crypto_generichash_state*>(state.data());
    return crypto_generichash_init(st, nullptr, 0, kVaultKeySize) == 0 &&
           crypto_generichash_update(st, a, kVaultDigestSize) == 0 &&
           crypto_generichash_update(st, b, kVaultDigestSize) == 0 &&
           crypto_generichash_update(st, c, kVaultDigestSize) == 0 &&
           crypto_generichash_final(st, out, kVaultKeySize) == 0;
}

// The whole file in guarded memory (*length bytes), or nothing when it cannot
// be read to its end.
std::optional<GuardedBytes> ReadWhole(const char* path, size_t* length) {
    *length = 0;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    GuardedBytes text(kCpuinfoChunk);
    size_t used = 0;
    while (text) {
        if (used == text.size()) {
            if (text.size() >= kCpuinfoMax) return std::nullopt;
            GuardedBytes bigger(text.size() * 2);
            if (!bigger) return std::nullopt;
            memcpy(bigger.data(), text.data(), used);
            text = std::move(bigger);
        }
        const ssize_t n = read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            *length = used;
            return text;
        }
        used += static_cast<size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

bool VaultSerialDigest(unsigned char out[kVaultDigestSize]) { return HashSerial(out, kVaultDigestSize); }

bool VaultMacDigest(unsigned char out[kVaultDigestSize]) {
    InternalMacs macs;
    if (!macs) return false;
    return Hash(out, kVaultDigestSize, macs.data(), macs.size());
}

bool VaultProcessorDigest(unsigned char out[kVaultDigestSize]) {
    GuardedBytes regs(kCpuSignatureSize + kBrandSize + 1);
    GuardedBytes state(sizeof(crypto_generichash_state));
    if (!regs || !state) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    memcpy(regs.data(), &eax, kCpuSignatureSize);  // as it lies in memory: low byte first
    unsigned char* brand = regs.data() + kCpuSignatureSize;
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned r[4] = {};
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
        memcpy(brand + leaf * sizeof r, r, sizeof r);
    }
    brand[kBrandSize] = 0;
    auto* st = reinterpret_cast<crypto_generichash_state*>(state.data());
    return crypto_generichash_init(st, nullptr, 0, kVaultDigestSize) == 0 &&
           crypto_generichash_update(st, regs.data(), kCpuSignatureSize) == 0 &&
           crypto_generichash_update(st, brand, strlen(reinterpret_cast<const char*>(brand))) == 0 &&
           crypto_generichash_final(st, out, kVaultDigestSize) == 0;
}

bool VaultCpuinfoDigest(unsigned char out[kVaultDigestSize], const char* path) {
    size_t length = 0;
    const std::optional<GuardedBytes> text = ReadWhole(path, &length);
    GuardedBytes state(sizeof(crypto_generichash_state));
    if (!text || !state) return false;
    auto* st = reinterpret_cast<crypto_generichash_state*>(state.data());
    if (crypto_generichash_init(st, nullptr, 0, kVaultDigestSize) != 0) return false;
    // The clock lines change from one read to the next; every other line
    // (with its line end) goes into the digest in order.
    static constexpr char kMhz[] = "cpu MHz\t\t:";
    static constexpr char kBogomips[] = "bogomips\t:";
    const unsigned char* p = text->data();
    const unsigned char* end = p + length;
    while (p < end) {
        const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
        const unsigned char* next = nl != nullptr ? static_cast<const unsigned char*>(nl) + 1 : end;
        const size_t n = static_cast<size_t>(next - p);
        const bool clockLine =
            memmem(p, n, kMhz, sizeof kMhz - 1) != nullptr || memmem(p, n, kBogomips, sizeof kBogomips - 1) != nullptr;
        if (!clockLine && crypto_generichash_update(st, p, n) != 0) return false;
        p = next;
    }
    return crypto_generichash_final(st, out, kVaultDigestSize) == 0;
}

namespace {

// Both keys hash the serial and MAC digests with a third one naming the processor:
// the current key the processor's own identification, the legacy key /proc/cpuinfo.
bool KeyWithProcessor(unsigned char out[kVaultKeySize], bool (*processorDigest)(unsigned char*)) {
    GuardedBytes d(3 * kVaultDigestSize);
    if (!d) return false;
    unsigned char* serial = d.data();
    unsigned char* mac = serial + kVaultDigestSize;
    unsigned char* processor = mac + kVaultDigestSize;
    return VaultSerialDigest(serial) && VaultMacDigest(mac) && processorDigest(processor) &&
           KeyOf(out, serial, mac, processor);
}

}  // namespace

bool VaultCurrentKey(unsigned char out[kVaultKeySize]) { return KeyWithProcessor(out, VaultProcessorDigest); }

bool VaultLegacyKey(unsigned char out[kVaultKeySize]) {
    return KeyWithProcessor(out, [](unsigned char* digest) { return VaultCpuinfoDigest(digest); });
}

bool VaultNonce(unsigned char out[kVaultNonceSize]) { return HashSerial(out, kVaultNonceSize); }
