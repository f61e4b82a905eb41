/*
 * Fills a caller's buffer with the system root partition's device, the RAID array when the
 * platform configuration supports RAID.
 */
#include <cstdio>

#include "disk/disk.h"
#include "lib/errors/errors.h"
#include "lib/system/system.h"

KEST_LOG_TAG("disk/disk_sys_device_path_get");

int DiskSysDevicePathGet(char* path, std::size_t size) {
    if (path == nullptr || size == 0) {
        KLOG(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (VLIBCConfSupportRaid()) {
        // snprintf cuts to size-1 characters and always ends the text with a NUL.
        snprintf(path, size, "%s", "/dev/md0");
    } else {
        snprintf(path, size, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
