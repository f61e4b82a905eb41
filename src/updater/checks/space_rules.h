// The two space rules that more than one step applies: the free space of the
// data volumes (the update's pre-check and the full-volume package check) and
// the choice between unpacking and moving the root archive when it is staged.
#pragma once

#include <cstdint>

#include "updater/checks/updater_version_info.h"

// 0: the rule passes; 1: not enough room after a complete walk (the caller may
// write its user message); -1: the rule could not run (list or enumeration
// failed). `tag` is "CheckPackageSize" or "CheckPackageSizeFullVolume".
// A negative need (a broken package) gives -1.
int VolumeFreeSpaceRule(const char* tag, int64_t needKiB);

// Writes "Insufficient capacity for update. Please make sure the volume has at
// least %.2f MB available." as extramsg; a failed write is logged.
void WriteInsufficientCapacityMessage(int64_t needKiB);

// The staging space rule: true = unpack the root archive, false = move it.
// Sizes from the record CheckPackageSize filled; negative sizes or sums that
// overflow log "Bad parameters" and move.
bool StagingShouldUnpack(const char* volumePath, const PatchVersionInfo& record);

// The four extract sizes added in checked arithmetic. False when one is
// negative or the sum overflows; *sum is then left unset.
bool ExtractSizesSum(const PatchVersionInfo& record, int64_t* sum);
