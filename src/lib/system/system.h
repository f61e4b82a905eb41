// What kind of system this is (dual head, disaster recovery, high
// availability, RAID, miniunit, eMMC boot), the device's identity (serial
// number, internal MAC addresses) and the listing of a patch's system files.
#pragma once

#include <cstddef>

// Yes/no probes: 1 or 0, never a failure. Most answer from a marker file in
// /tmp when there is one and leave a marker after asking the info file, so
// later probes in every process take the fast path.
int VLIBCConfSupportDualHead();   // answered once per process
int VLIBCConfSystemDRRunning();
int VLIBCConfDefaultsIsYes(const char* key);  // a key of the model's default info file is "yes"
int VLIBCConfIsMiniUnit();        // answered once per process
int VLIBCConfSupportRaid();       // answered once per process
int VLIBCHaIsRunning();
int VLIBCHaIsActive();

// Makes sure `path` is a regular file, creating it empty when it is not there.
// An existing regular file is left as it is. 0 or -1.
int VLIBCFileTouch(const char* path);

// The device serial number into `buffer` (kind 0, the only kind). 0, or -1
// when it cannot be read or does not fit.
int VLIBCSerialNumberGet(char* buffer, int size, int kind);

constexpr size_t kMacAddressSize = 6;

// The internal network interfaces' MAC addresses, *count records of 6 bytes in
// the order the system lists them, in guarded memory that the caller releases
// with sodium_free (InternalMacs does). Null on failure.
unsigned char* VLIBCInternalMacsRead(int* count);

// VLIBCInternalMacsRead bound to a scope.
class InternalMacs {
public:
    InternalMacs() : data_(VLIBCInternalMacsRead(&count_)) {}
    InternalMacs(const InternalMacs&) = delete;
    InternalMacs& operator=(const InternalMacs&) = delete;
    ~InternalMacs();

    explicit operator bool() const { return data_ != nullptr; }
    const unsigned char* data() const { return data_; }
    int count() const { return count_; }
    size_t size() const { return static_cast<size_t>(count_) * kMacAddressSize; }

private:
    int count_ = 0;
    unsigned char* data_;
};

// One entry of a system patch file name table: a name of at most 63 characters.
constexpr size_t kSystemPatchNameSize = 64;

// Fills `names` (a table of `tableSize` bytes) with the regular files directly
// in `dir` except the archives and lists that are not copied as they are, and
// sets *count. 0; -1 a missing argument; -5 the directory cannot be opened;
// -7 the table is full or a name is longer than an entry holds.
int SystemPatchFileGet(const char* dir, char (*names)[kSystemPatchNameSize], size_t tableSize, int* count);
