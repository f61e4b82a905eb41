// Single files on the boot partition, outside the image table.
#pragma once

// Removes /tmp/bootmnt/<name> from the boot partition if it is there. 0; -1
// when the partition cannot be mounted; the raw wait status of a failed removal.
int RemoveBootPartitionFile(const char* name);
