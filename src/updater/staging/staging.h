// Leaving the rest of the package on the data volume for the next boot: the
// root file-system archive (unpacked when the volume has room, else moved as it
// came) with its checksum line, the packages, index database, hardware-pack
// image and disk-controller firmware tool. Also the cleanup that takes it all
// back when the update fails, and the two other post-actions of the update:
// the PostgreSQL dump before leaving an old release and the package reason
// reset after a failed update of one release.
#pragma once

#include <cstdint>

#include "updater/runtime/settings.h"
#include "updater/checks/version_info.h"

inline constexpr const char kStagedTar[] = "KestUpgrade.tar";
inline constexpr const char kStagedTarGz[] = "KestUpgrade.tar.gz";
inline constexpr const char kStagedPackages[] = "KestUpgradePackages";
inline constexpr const char kStagedIndexDb[] = "KestUpgradeIndexdb.txz";
inline constexpr const char kStagedHdPackImg[] = "KestUpgradeKesthdpackImg.txz";
inline constexpr const char kStagedFwTool[] = "sas_fw_upgrade_tool";
inline constexpr const char kPgDumpScript[] = "/tmp/.@DDPGDUMP.sh";

// Stages the package of `settings.patchDir` on `settings.volumePath`,
// decompressing "hda1.tgz" when `forceDecompress` or when the volume has room
// for the record's four extract sizes, and writes progress C:0 to C:70.
// 0, or -1 when the archive could not be staged or its checksum line written.
int UpgradeStaging(const RunSettings& settings, const PatchVersionInfo& patch, bool forceDecompress);

// Removes what staging left on the volume. The compressed archive goes back to
// the patch directory as "hda1.tgz" when that has none, since it is then the
// package's only copy. Failures are logged.
void StagingCleanup(const RunSettings& settings);

// Dumps the PostgreSQL databases when the installed build is older than 5874.
// Failures are logged; the update goes on.
void PgsqlDump();

// After a failed update of installed build "7135": removes "kos-upgrade" from
// the "custom" list of every package service. Failures are logged.
void PackageReasonReset();

// The C-stage progress value while `bytes` of an archive declared to unpack to
// `extractKiB` KiB have been written: 0.7 of the percentage, which is held to
// 0..100; 0 when nothing was declared.
int StagingProgressValue(int64_t bytes, int64_t extractKiB);

// The dump script, byte for byte.
extern const char kPgDumpScriptText[];
