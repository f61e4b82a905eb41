// The bootloader script a package may bring, and the factory partition's
// bootloader files: the GRUB configuration of every update, and the kernel,
// ramdisk and GRUB menu that a group update may carry.
#pragma once

// Runs the package's "uboot_do_upd.sh" from the working directory ("-g" in a
// group update) when there is one. The script's exit status is not looked at.
// 0, or -1 when no shell could be started (both failure lines already logged;
// the update then stops with 19 before anything is written).
int KESTRedBootUpdCheckAndApply(bool groupUpdate);

// Installs "KestBootLoader.conf" into EFI/boot/ of the factory partition when
// the package's GRUB version is newer than the installed one, or always on a
// running build up to 15024. 0 (done or nothing to do) or -1.
int UpdateFactoryGrub();

// UpdateFactoryGrub, up to five attempts. 0, or the last failure (-1).
// The caller logs its own failure line and maps the failure to 21.
int UpdateFactoryPartition();

// Group updates whose package holds ".update_kestboot1": copies "rd.gz",
// "zImage" and "grub.conf" onto the factory partition, up to five attempts.
// 0 when done or not wanted (not a group update, no marker); -1 after five
// failed attempts, with "fail to specially upgrade factory partition" already
// logged (the update then ends with 21).
int UpdateFactoryPartitionSpecial(bool groupUpdate);
