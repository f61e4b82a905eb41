/*
 * Mounts a device at the root mount point unless that device is already there, and unmounts it
 * when a scope ends.
 */
#include "updater/runtime/root_mount.h"

#include <cstring>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"
#include "updater/runtime/shell.h"

KEST_LOG_TAG("updater_util");

int MountRootPartition(const char* device) {
    int ret = UPDTShellStatus(Cmd("/bin/mkdir -p %s > /dev/null 2>&1", kRootMountPoint));
    if (ret != 0) {
        KLOG(LOG_ERR, "%s:%d fail to make directory :%s", kRootMountPoint);
        return ret;
    }
    FS_INFO* raw = nullptr;
    // The device is compared only when FSInfoGet returns 1; any other result goes on to the mount.
    if (FSInfoGet(kRootMountPoint, &raw) == 1) {
        FSInfoPtr info(raw);
        if (strcmp(info->device, device) == 0) {
            KLOG(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", device, kRootMountPoint);
            return 0;
        }
    }
    ret = UPDTShellStatus(Cmd("/bin/mount %s %s", device, kRootMountPoint));
    if (ret != 0) {
        KLOG(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", device, kRootMountPoint);
    }
    return ret;
}

RootUnmountAtExit::~RootUnmountAtExit() {
    if (active_) UPDTUnmountPath(kRootMountPoint);
}

RootPartitionScope::~RootPartitionScope() {
    // A failed mount is not unmounted, unlike RootUnmountAtExit, which unmounts whenever it is
    // active.
    if (ok()) UPDTUnmountPath(kRootMountPoint);
}
