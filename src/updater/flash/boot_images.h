// Putting the boot images of a patch onto the mounted boot partition, keeping
// a backup of the images they replace on the data volume, putting that backup
// back when the update fails, and the System-Migration recovery copy of the
// patch on the disks' own root partition.
//
// The operations work on a working table: a copy of kBootImageTable whose
// present flags KESTBootInitPatch sets from the patch directory, which is the
// current working directory. All but the recovery copy expect the boot
// partition mounted at /tmp/bootmnt (BootPartitionScope).
#pragma once

#include <span>

#include "checksum/checksum_list.h"
#include "updater/flash/boot_image_table.h"

inline constexpr const char kBootBackupFolder[] = "kestb@ckup";
inline constexpr const char kRecoveryFolder[] = "/.kest/patch";  // below /tmpRoot

// Sets each row's present flag: the patch brings its file. -1 when a required
// file is missing or a file cannot be examined; 0 otherwise.
int KESTBootInitPatch(std::span<BootImage> table);

// Before the boot partition is opened: -1 (logged) when a file of the table
// that the patch holds is not a regular file, since the install would read it
// with the lock held and a FIFO or a link to a device blocks for ever. 0 when
// every file there is regular; missing files are KESTBootInitPatch's to judge.
int PatchImagesRegular(std::span<const BootImage> table);

// Copies the present rows onto the boot partition, removes those that must
// not stay there ("updater", "VERSION", and "hda1.tgz" unless the system boots
// from eMMC) and, unless `smallUpdate`, makes the partition's checksum list
// from the patch's list lines of the rows it copied. 0, -1, or the version
// record's error code when the running system's or the patch's VERSION
// cannot be read.
int InstallBootImages(std::span<const BootImage> table, bool smallUpdate);

// Copies the partition's file of every present row into
// <volume path>/kestb@ckup, named by the row's name, and records the backup
// as finished with the partition's checksum list it was taken with. A row
// whose file the partition does not hold has nothing to back up; any other
// failed copy fails the backup, because a restore would delete that row's old
// image. A finished backup found there (left by a run that died) is kept, and
// only rows it lacks are added, while the partition may be a mix that run
// left; once the partition carries another list than the backup's and
// verifies against it, the backup is dropped and taken afresh. 0 or -1.
int BackupBootImages(std::span<const BootImage> table);

// Puts every present row back from the backup folder, or deletes the row's
// file when the backup holds no copy (the partition did not have it before).
// 0, or -1 when at least one row failed (the others are still processed).
int RestoreBootImages(std::span<const BootImage> table);

// The driver's rollback of the boot partition: mounts it, restores the
// backup and unmounts it again. 0; 1 when the restore failed for some row
// (logged, the caller goes on with its cleanup); -1 when the partition cannot
// be mounted (logged; nothing was restored).
int RollbackBootImages(std::span<const BootImage> table);

// Removes <volume path>/kestb@ckup. The exit status of the removal (0 = done).
int RemoveBootImageBackup();

// True when kestb@ckup holds a backup recorded as finished.
bool BootImageBackupFinished();

// The error code of an update whose recovery copy failed on a dual-head system.
inline constexpr int kRecoveryCopyFailed = 61;

// Copies the system patch files of the patch directory, with their lines of
// the patch's checksum list, into /tmpRoot/.kest/patch on the system root
// partition, which is mounted for the copy and unmounted again. 0 when the
// copy was made or its failure may be ignored; kRecoveryCopyFailed when it
// failed on a dual-head system and the update must fail with rollback.
int SystemMigrationBackup();
