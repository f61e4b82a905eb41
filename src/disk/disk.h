#pragma once

#include <cstddef>

// The system root partition's device ("/dev/md0" on RAID platforms, else
// "/dev/sda1"), cut to `size`. 0, or -1 without a buffer.
int DiskSysDevicePathGet(char* path, std::size_t size);
