// Cluster compatibility preparation: before a member of a cluster of
// virtual-machine hosts is upgraded, the cluster is told whether the new
// system is compatible (the member's guests are shut down) or not (the
// cluster's own tools switch it into an incompatible upgrade).
#pragma once

inline constexpr const char* kCccInfoConf = "/usr/kest/etc/ccc/cccinfo.conf";
inline constexpr const char* kCccIncompatibleMarker = "/usr/kest/etc/ccc/incompatible.upgrading";
inline constexpr const char* kCccRecordOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
inline constexpr const char* kCccForceIncompatible = "/tmp/.ccc.force.incompatible.upgrade";
inline constexpr const char* kCccTool = "/var/packages/Hypervane/target/bin/kestccctool";
inline constexpr const char* kCccGuestTool = "/var/packages/Hypervane/target/bin/kestcccguest";

// Results of CccHostUpgradePrepare.
enum : int {
    CCC_PREPARE_OK = 0,              // compatible, or the incompatible preparation succeeded
    CCC_PREPARE_ALREADY = 1,         // already in an incompatible upgrade, or the tool said 1
    CCC_PREPARE_TOOL_2 = 2,
    CCC_PREPARE_TOOL_3 = 3,
    CCC_PREPARE_NO_TOOL = 4,         // no preparation tool, or it could not be run
    CCC_PREPARE_NOT_COMPARABLE = -1  // a version could not be read
};

// 1 when "runccc" of cccinfo.conf is "yes" (letter case ignored), else 0.
int CccIsRunning();
// 1 when the cluster is already in an incompatible upgrade, else 0.
int CccIsIncompatibleUpgrading();
// The installed build and small-fix numbers. 0, or -1.
int CccCurrentVersionGet(int* build, int* smallFix);
// The oldest version the new one is compatible with (override file or built in). 0; -1 for missing results.
int CccCompatibleRecordGet(int* version, int* critical);
// 0 compatible, 2 not compatible, 1 a version could not be read.
int CccVersionCheck();
// Runs the preparation; a result of the table above (any other value is the tool's exit status).
int CccHostUpgradePrepare();
// The updater error code both callers make of a CccHostUpgradePrepare result: 0, 56, 57 or 58.
int CccPrepareErrorCode(int result);
// Undoes the preparation. 0 when the rollback tool ran, else -1.
int CccUpgradePrepareRollback();
