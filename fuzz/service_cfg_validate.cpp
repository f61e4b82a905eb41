// Arbitrary bytes as a default-layer service file: validation must answer 0,
// or -1 with a content fault, and never crash, leak or read out of bounds.
#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/errors/errors.h"
#include "lib/service/service.h"

namespace {

std::string gPath;

void RemoveDir() {
    unlink(gPath.c_str());
    rmdir(gPath.substr(0, gPath.rfind('/')).c_str());
}

bool WriteFile(const uint8_t* data, size_t size) {
    const int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every rejected input logs; keep the system log out of it.
    setlogmask(LOG_MASK(LOG_EMERG));
    char dir[] = "/tmp/service_cfg_validate.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    gPath = std::string(dir) + "/svc.cfg";
    atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gPath.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (!WriteFile(data, size)) abort();
    VLIBCErrSet(0, nullptr, 0);
    const int ret = ServiceCfgValidate(gPath.c_str());
    if (ret != 0 && !(ret == -1 && VLIBCErrGet() == VLIB_ERR_BAD_CONTENT)) {
        fprintf(stderr, "validate gave %d with error 0x%04X\n", ret, static_cast<unsigned>(VLIBCErrGet()));
        abort();
    }
    return 0;
}
