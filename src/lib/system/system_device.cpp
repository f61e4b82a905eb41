// The device's identity as the kernel publishes it: serial number and the
// MAC addresses of the internal network interfaces.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/system/system.h"

KEST_LOG_TAG("lib/system/system_device");

namespace {

constexpr char kSerialFile[] = "/proc/sys/kernel/kest_serial";
constexpr char kNetifCountFile[] = "/proc/sys/kernel/kest_internal_netif_num";
constexpr char kMacFile[] = "/proc/sys/kernel/kest_mac_addresses";

// The single read takes at most this many bytes, and `text` has one more for the terminator.
// Anything after the first 35 bytes of the file is never read.
constexpr size_t kSerialReadMax = 35;
// A larger count is treated as unusable (0), which keeps the guarded allocation to at most 65535 ×
// 6 bytes.
constexpr unsigned kMaxInterfaces = 65535;
constexpr size_t kMacLineLength = 13;  // 12 hexadecimal digits and the line end

// The interface count, or 0 when the file holds no usable number.
unsigned ReadInterfaceCount() {
    UniqueFd fd(open(kNetifCountFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char text[32] = {};
    // One read of up to 31 bytes. The zeroed buffer keeps the text terminated.
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return 0;
    const char* first = text;
    const char* last = text + n;
    while (first < last && isspace(static_cast<unsigned char>(*first))) ++first;
    unsigned long count = 0;
    // from_chars stops at the first non-digit, so "4\n" gives 4. A sign, or text with no digits,
    // is an error and gives 0.
    if (std::from_chars(first, last, count).ec != std::errc()) return 0;
    return count <= kMaxInterfaces ? static_cast<unsigned>(count) : 0;
}

// Six bytes from "001122aabbcc\n", in the order written.
bool ParseMacLine(std::string_view line, unsigned char* mac) {
    // Only an exact 13-character line ending in '\n' is accepted. A last line without its newline
    // is refused too.
    if (line.size() != kMacLineLength || line.back() != '\n') return false;
    for (size_t i = 0; i < kMacAddressSize; ++i) {
        const char* digits = line.data() + 2 * i;
        // Both digits are checked first because from_chars would otherwise accept one digit and
        // stop. With both checked, its result can be ignored: "aa" gives 170.
        if (!isxdigit(static_cast<unsigned char>(digits[0])) || !isxdigit(static_cast<unsigned char>(digits[1])))
            return false;
        unsigned value = 0;
        std::from_chars(digits, digits + 2, value, 16);
        mac[i] = static_cast<unsigned char>(value);
    }
    return true;
}

}  // namespace

int VLIBCSerialNumberGet(char* buffer, int size, int kind) {
    if (buffer == nullptr || size <= 0 || kind != 0) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueFd fd(open(kSerialFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[kSerialReadMax + 1] = {};
    ssize_t n = read(fd.get(), text, kSerialReadMax);
    if (n < 0) return -1;
    text[n] = '\0';
    // One trailing newline is dropped, so "ABC123\n" leaves n = 6.
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    // The serial needs n + 1 bytes: a size of 7 holds a 6-character serial. On refusal the buffer
    // is zeroed rather than left half filled.
    if (n >= size) {
        memset(buffer, 0, static_cast<size_t>(size));
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return 0;
}

unsigned char* VLIBCInternalMacsRead(int* count) {
    if (count == nullptr) return nullptr;
    *count = 0;
    const unsigned interfaces = ReadInterfaceCount();
    if (interfaces == 0 || sodium_init() < 0) return nullptr;
    GuardedBytes macs(interfaces * kMacAddressSize);
    if (!macs) return nullptr;

    UniqueFile lines(fopen(kMacFile, "re"));
    if (!lines) return nullptr;
    // 16 bytes: a proper line and its NUL fit. A longer line comes back as at least 14 characters,
    // so ParseMacLine sees the wrong length and refuses it.
    char line[kMacLineLength + 3];  // room to see that a line is too long
    // One line per counted interface. Fewer lines than the count fail the whole read; extra lines
    // are ignored.
    for (unsigned i = 0; i < interfaces; ++i) {
        if (fgets(line, sizeof line, lines.get()) == nullptr) return nullptr;
        if (!ParseMacLine(line, macs.data() + i * kMacAddressSize)) return nullptr;
    }
    *count = static_cast<int>(interfaces);
    // *count is set and ownership passes to the caller only here, after every line parsed.
    return macs.release();
}

InternalMacs::~InternalMacs() { sodium_free(data_); }
