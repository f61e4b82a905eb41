// Input: a /proc/cpuinfo text. The digest the vault takes of it must equal a
// plain second reading of the rule: every line with its line end, in order,
// except those that carry a clock reading.
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/vault_keys.h"

namespace {
std::string OracleKept(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(0, n);
        if (line.find("cpu MHz\t\t:") == std::string_view::npos && line.find("bogomips\t:") == std::string_view::npos)
            kept.append(line);
        text.remove_prefix(n);
    }
    return kept;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (sodium_init() < 0) abort();
    const int fd = memfd_create("cpuinfo", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    unsigned char got[kVaultDigestSize];
    if (!VaultCpuinfoDigest(got, path)) abort();
    close(fd);

    const std::string kept = OracleKept(std::string_view(reinterpret_cast<const char*>(data), size));
    unsigned char want[kVaultDigestSize];
    crypto_generichash(want, sizeof want, reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), nullptr, 0);
    if (sodium_memcmp(got, want, sizeof want) != 0) abort();
    return 0;
}
