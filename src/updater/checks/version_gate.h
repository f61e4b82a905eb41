// The rules that refuse a package that must not be applied.
#pragma once

#include "updater/checks/version_info.h"

// 0 when the update may go on; -1 with *code 10, 13 or 20. On 20 the user is
// told in the message file which intermediate release to install first.
int CheckUpgradeVersion(const SysVersionInfo* sys, const PatchVersionInfo* patch, int networkInstall,
                        int allowEqual, int* code);

// The patch must be for the same hardware model: "unique" equal, letter case
// ignored, over at most 128 characters. 0, or -1 after the mismatch line.
int CheckModelMatch(const SysVersionInfo* sys, const char* patchUnique);

// The small update's check: only the model of the patch is compared. 0, or -1 with *code 12.
int CheckSmallUpdateUnique(const char* patchDir, int* code);

// The -d mode: the package in `patchDir` against the system on the disk.
// 0, 5 (root partition cannot be mounted) or the readers' or gate's code.
int CheckVersionOnDisk(const char* patchDir);
