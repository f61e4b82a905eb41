// The checksum-list verifier on arbitrary list bytes, in a directory that holds
// one file of each kind the verifier treats apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/errors/errors.h"
#include "checksum/checksum_list.h"

namespace {

// Plain storage: the exit handler that removes the directory runs after the
// static destructors.
char gDir[] = "/tmp/fuzz_checksum_list.XXXXXX";

// Contents are fixed so that the committed corpus holds lines that verify.
const char* MakeFixture() {
    if (mkdtemp(gDir) == nullptr) abort();
    const std::string dir = gDir;
    std::string z(300, '\0');
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = static_cast<char>(i * 7 + 1);
    const auto write = [&](const char* name, const std::string& bytes) {
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
    };
    write("z", z);
    write("t", "ab");
    write("e", "");
    if (mkfifo((dir + "/p").c_str(), 0600) != 0 || symlink("z", (dir + "/l").c_str()) != 0 ||
        mkdir((dir + "/d").c_str(), 0700) != 0) {
        abort();
    }
    atexit([] { std::filesystem::remove_all(gDir); });
    return gDir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Names stay inside the fixture: a fuzzed "../" path could reach any file of the machine.
    if (memchr(data, '/', size) != nullptr) return 0;
    static const char* const dir = MakeFixture();
    const std::string list = std::string(dir) + "/" + kChecksumListName;
    FILE* f = fopen(list.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

    switch (VerifyChecksumList(dir)) {
    case 0:
    case VLIB_ERR_OPEN:
    case VLIB_ERR_STAT:
    case VLIB_ERR_SYSTEM_CALL:
    case CKSUM_ERR_SHORT_READ:
    case CKSUM_ERR_SEEK:
    case CKSUM_ERR_KEY_TOO_SMALL:
    case CKSUM_ERR_MISMATCH: return 0;
    default: abort();  // a code outside the documented set
    }
}
