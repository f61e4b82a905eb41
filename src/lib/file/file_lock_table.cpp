// The library's named lock files. Nothing in this program takes them, but a
// child must never inherit a parent's hold, so the table is dropped on fork.
#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "lib/errors/errors.h"
#include "lib/file/file.h"

KEST_LOG_TAG("file_lock_table_get");

namespace {

#define KEST_LOCK_DIR "/run/kestsdk/lock/"
constexpr const char* kLockNames[] = {
    KEST_LOCK_DIR "lock_kestinfo", KEST_LOCK_DIR "lock_pkg",     KEST_LOCK_DIR "lock_user",
    KEST_LOCK_DIR "lock_group",    KEST_LOCK_DIR "lock_share",   KEST_LOCK_DIR "lock_volume",
    KEST_LOCK_DIR "lock_service",  KEST_LOCK_DIR "lock_network", KEST_LOCK_DIR "lock_hostname",
    KEST_LOCK_DIR "lock_time",     KEST_LOCK_DIR "lock_schedule", KEST_LOCK_DIR "lock_certificate",
    KEST_LOCK_DIR "lock_firewall", KEST_LOCK_DIR "lock_quota",   KEST_LOCK_DIR "lock_iscsi",
    KEST_LOCK_DIR "lock_snapshot", KEST_LOCK_DIR "lock_backup",  KEST_LOCK_DIR "lock_notify",
    KEST_LOCK_DIR "lock_power",    KEST_LOCK_DIR "lock_disk",    KEST_LOCK_DIR "lock_raid",
    KEST_LOCK_DIR "lock_cache",    KEST_LOCK_DIR "lock_ha",      KEST_LOCK_DIR "lock_cluster",
    KEST_LOCK_DIR "lock_vault",    KEST_LOCK_DIR "lock_upgrade", KEST_LOCK_DIR "lock_log",
    KEST_LOCK_DIR "lock_misc",
};
#undef KEST_LOCK_DIR
constexpr size_t kLockCount = sizeof kLockNames / sizeof kLockNames[0];
// Each name gets bit 0x10 shifted by its index, so index 27 lands on 0x80000000, bit 31; one more
// name would not fit the 32-bit field.
static_assert(kLockCount == 28, "one bit per lock from 0x10 up to bit 31");

using LockTable = std::array<LockFileEntry, kLockCount + 1>;

constexpr LockTable EmptyTable() {
    LockTable table{};
    for (size_t i = 0; i < kLockCount; ++i) table[i] = {nullptr, kLockNames[i], 0x10u << i, 0, 0};
    // The entry with bit 0 marks the end for anything walking the table, as VLIBCFileLockTableDrop
    // does.
    table[kLockCount] = {nullptr, nullptr, 0, 0, 0};
    return table;
}

// Each thread owns its own table, so a drop clears only the calling thread's holds; in a forked
// child, that thread is the only one there is.
thread_local LockTable gTable = EmptyTable();

void DropInChild() { VLIBCFileLockTableDrop(); }

}  // namespace

LockFileEntry* VLIBCFileLockTableGet() { return gTable.data(); }

void VLIBCFileLockTableDrop() {
    for (LockFileEntry* entry = gTable.data(); entry->bit != 0; ++entry) {
        // The counts and mode are reset whether or not a stream was open, so the entry reads as
        // not held afterwards.
        if (entry->stream != nullptr) fclose(entry->stream);
        entry->stream = nullptr;
        entry->hold_count = 0;
        entry->mode = 0;
    }
}

int VLIBCFileLockTableForkHandlerRegister() {
    static bool registered = false;
    // Later calls return 0 without registering again, so the drop runs only once per fork.
    if (registered) return 0;
    const int rc = pthread_atfork(nullptr, nullptr, DropInChild);
    if (rc != 0) {
        // pthread_atfork returns its error instead of setting errno; copying it into errno lets %m
        // print it.
        errno = rc;
        KLOG(LOG_ERR, "%s:%d Failed to register fork handler (%m)");
        return -1;
    }
    registered = true;
    return 0;
}
