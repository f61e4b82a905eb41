// Single files on the boot partition, outside the image table.
#pragma once

// Removes /tmp/bootmnt/<name> from the boot partition if it is there. 0; -1
// when the partition cannot be mounted; the raw wait status of a failed removal.
int RemoveBootPartitionFile(const char* name);

// Empties the regular file at `path` on the mounted boot partition and syncs
// it, ahead of its removal by the system's command. The partition is ext2,
// without a journal: a power cut during the removal of a file that still holds
// data can leave its inode counted as linked but in no folder, which the
// boot's fsck will not repair on its own; an empty one it clears by itself.
// A link, a FIFO, anything but a regular file, and a file with another name
// besides are left to the command as they are. Nothing is reported: the
// removal decides.
void EmptyBeforeRemoval(const char* path);
