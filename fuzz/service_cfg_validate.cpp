// Arbitrary bytes as a default-layer service file: validation must answer 0,
// or -1 with a content fault, and never crash, leak or read out of bounds.
#include <stdlib.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "lib/errors/errors.h"
#include "lib/service/service.h"

namespace {

// The file lives in memory and is reached by its /proc path, so that a run is
// not bound by disk writes.
int gFd = -1;
char gPath[64];

bool WriteFile(const uint8_t* data, size_t size) {
    if (ftruncate(gFd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(gFd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every rejected input logs; keep the system log out of it.
    setlogmask(LOG_MASK(LOG_EMERG));
    gFd = memfd_create("svc.cfg", MFD_CLOEXEC);
    if (gFd < 0) abort();
    snprintf(gPath, sizeof gPath, "/proc/self/fd/%d", gFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gFd < 0) LLVMFuzzerInitialize(nullptr, nullptr);
    if (!WriteFile(data, size)) abort();
    VLIBCErrSet(0, nullptr, 0);
    const int ret = ServiceCfgValidate(gPath);
    if (ret != 0 && !(ret == -1 && VLIBCErrGet() == VLIB_ERR_BAD_CONTENT)) {
        fprintf(stderr, "validate gave %d with error 0x%04X\n", ret, static_cast<unsigned>(VLIBCErrGet()));
        abort();
    }
    return 0;
}
