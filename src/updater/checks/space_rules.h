// The two space rules that more than one step applies: the free space of the
// data volumes (the update's pre-check and the full-volume package check) and
// the choice between unpacking and moving the root archive when it is staged.
#pragma once

#include <cstdint>

#include "updater/checks/version_info.h"

// 0: the rule passes; 1: not enough room after a complete walk (the caller may
// write its user message); -1: the rule could not run (list or enumeration
// failed). `tag` is "CheckPackageSize" or "CheckPackageSizeFullVolume".
// A negative need (a broken package) gives -1.
int VolumeFreeSpaceRule(const char* tag, int64_t needKiB);

// The room a data volume must offer the packages: twice their extract size.
// False for a negative size or one whose double overflows; *needKiB is then
// held to 0 or INT64_MAX, a figure for the user's message and nothing else.
bool VolumeRoomNeed(int64_t packageExtractSize, int64_t* needKiB);

// The volume free-space rule with the need of VolumeRoomNeed, as both the
// pre-update check and the full-volume package check apply it. A size that
// gives no need is never room: "Bad parameters" and 1, as for too little room,
// so the caller tells the user as it would then. *needKiB as VolumeRoomNeed.
int PackageVolumeRule(const char* tag, int64_t packageExtractSize, int64_t* needKiB);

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
