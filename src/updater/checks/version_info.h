// The readers of the version records: the running system's and the patch's.
#pragma once

#include <cstdint>

struct SysVersionInfo {
    int major;
    int minor;
    int combined;
    int buildNumber;
    int buildPhase;
    char productVersion[33];
    char unique[129];
    char osName[9];
};

struct PatchVersionInfo {
    char unique[129];
    char productVersion[33];
    int major;
    int minor;
    int buildPhase;
    int buildNumber;
    int combined;
    int64_t extractSize;
    int64_t packageExtractSize;
    int64_t indexDbExtractSize;
    int64_t hdPackImgExtractSize;
};

// Fill a zeroed record; 0, or -1 with *code set (6/8 system, 7/9 patch).
int GetSysVersionInfo(const char* root, SysVersionInfo* info, int* code);
int GetPatchVersionInfo(const char* patchDir, PatchVersionInfo* info, int* code);

// The patch's VERSION passes the file test: a non-empty regular file its owner may read.
bool PatchVersionFileUsable(const char* path);
