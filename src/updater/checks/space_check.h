// The pre-update space check: the system partition must hold the new root
// file system and, for old installed builds, a data volume must hold the
// packages. The version gate and the model rule run inside it, in the order
// the update depends on.
#pragma once

#include "updater/runtime/settings.h"

#include <cstdint>

#include "updater/checks/version_info.h"

inline constexpr int64_t kSystemPartitionMarginKiB = 10240;

// Size in 512-byte sectors of partition `partNo` (>= 1) of `disk` (with or
// without "/dev/"), with its start sector and type identifier; -1 when the
// partition cannot be read (bad arguments, no such disk or partition).
long long RCPartitionConfigs(int partNo, const char* disk, unsigned long long* start, unsigned* type);

// 1 when partition 1 of /dev/sda (`sectors` long) is of an old layout that
// can be enlarged, else 0.
int IsSystemPartitionResizeable(long long sectors);

// 1 when the system partition can hold `extractKiB` plus the margin, else 0.
int CheckSystemPartitionSize(int64_t extractKiB);

// The first check of an update. Clears and fills *patch (the caller keeps it:
// staging takes its sizes from it). 0, 16, 12, 5 or the version gate's code.
int CheckPackageSize(const RunSettings& settings, PatchVersionInfo* patch);
