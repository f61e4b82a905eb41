/*
 * Implements CccPrivilegedScope. The constructor records the effective user and group and raises
 * both to root, group first, and the destructor puts them back in reverse order. Only the
 * effective ids change; real and saved ids stay as they were. Each side reports a failure by
 * leaving errno at EPERM, and the destructor clears errno on success.
 */
#include "ccc/ccc_privileged.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/errors/errors.h"

KEST_LOG_TAG("ccc");

namespace {

constexpr int kAuthError = LOG_AUTH | LOG_ERR;
constexpr int kAuthInfo = LOG_AUTH | LOG_INFO;

// One id change with its log lines; `which` is "resuid" or "resgid". The
// arguments are logged as the call received them (-1 for "unchanged").
bool SetIds(const char* which, int effective) {
    // The fourth letter of `which` picks the call: 'u' of "resuid" selects setresuid, anything
    // else setresgid.
    const int rc = which[3] == 'u' ? setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(effective),
                                               static_cast<uid_t>(-1))
                                   : setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(effective),
                                               static_cast<gid_t>(-1));
    if (rc != 0) {
        KLOG(kAuthError, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", which, -1, effective, -1, strerror(errno));
        return false;
    }
    if (effective == 0) KLOG(kAuthInfo, "%s:%d WARNING: set%s(%d, %d, %d)", which, -1, effective, -1);
    return true;
}

}  // namespace

CccPrivilegedScope::CccPrivilegedScope() : savedUid_(geteuid()), savedGid_(getegid()) {
    bool ok = true;
    if (savedGid_ != 0) ok = SetIds("resgid", 0);
    if (ok && savedUid_ != 0) ok = SetIds("resuid", 0);
    if (!ok) {
        KLOG(kAuthError, "%s:%d ERROR: ENTERCriticalSection");
        errno = EPERM;
    }
}

CccPrivilegedScope::~CccPrivilegedScope() {
    bool ok = true;
    const bool userChanged = geteuid() != savedUid_;
    // The group can only be set back while the user is still root, so a raised user is set to root
    // first and lowered last.
    if (userChanged) ok = SetIds("resuid", 0);
    if (ok && getegid() != savedGid_) ok = SetIds("resgid", static_cast<int>(savedGid_));
    if (ok && userChanged) ok = SetIds("resuid", static_cast<int>(savedUid_));
    if (!ok) {
        KLOG(kAuthError, "%s:%d ERROR: LEAVECriticalSection");
        errno = EPERM;
        return;
    }
    errno = 0;
}
