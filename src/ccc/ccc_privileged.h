// Reading a root-only file from a process whose effective ids may have been
// lowered: the effective user and group are raised to root for the read and
// put back afterwards. A process that already runs as root changes nothing.
#pragma once

#include <sys/types.h>

class CccPrivilegedScope {
public:
    CccPrivilegedScope();
    ~CccPrivilegedScope();
    CccPrivilegedScope(const CccPrivilegedScope&) = delete;
    CccPrivilegedScope& operator=(const CccPrivilegedScope&) = delete;

private:
    uid_t savedUid_;
    gid_t savedGid_;
};
