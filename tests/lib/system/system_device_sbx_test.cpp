// Runs inside the appliance sandbox: writes the kernel files under /proc/sys/kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/system/system.h"

namespace {

// These files stand in for kernel entries under /proc/sys/kernel, which the sandbox lets the test
// write.
constexpr char kSerialFile[] = "/proc/sys/kernel/kest_serial";
constexpr char kCountFile[] = "/proc/sys/kernel/kest_internal_netif_num";
constexpr char kMacFile[] = "/proc/sys/kernel/kest_mac_addresses";

// Binary mode writes the bytes exactly as given, including any line ends.
void Put(const char* path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class KernelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        for (const char* path : {kSerialFile, kCountFile, kMacFile}) std::filesystem::remove(path);
    }
};

TEST_F(KernelFiles, SerialNumberFitsOrIsRefused) {
    const std::string serial34 = "KS0123456789ABCDEFGHIJKLMNOPQRSTUV";
    ASSERT_EQ(serial34.size(), 34u);
    struct Case {
        std::string file;
        int size;
        int ret;
        std::string serial;  // the buffer afterwards
    };
    // A read stops one byte short of the buffer size to leave room for the NUL. A buffer of 36
    // bytes therefore gets at most 35 characters.
    const Case kCases[] = {
        {serial34 + "\n", 36, 0, serial34},          // 34 characters and the line end fit 36 bytes
        {serial34 + "\n", 35, 0, serial34},
        {serial34 + "\n", 34, -1, ""},               // no room for the NUL: buffer cleared
        {"ABC", 4, 0, "ABC"},                        // no line end to remove
        {"ABC\n\n", 8, 0, "ABC\n"},                  // only one line end is removed
        {std::string(40, 'S') + "\n", 36, 0, std::string(35, 'S')},  // only 35 bytes are read
        {"\n", 1, 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        Put(kSerialFile, c.file);
        // Filling the buffer with 'x' makes a missing NUL, or a buffer that was not cleared, show
        // up.
        std::vector<char> buffer(c.size, 'x');
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCSerialNumberGet(buffer.data(), c.size, 0), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(std::string(buffer.data()), c.serial);
        } else {
            // On failure the whole buffer is zeroed, not just its first byte.
            EXPECT_EQ(buffer, std::vector<char>(c.size, '\0'));
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
        }
    }
}

TEST_F(KernelFiles, SerialNumberFailsWithoutFileOrBuffer) {
    char buffer[36];
    EXPECT_EQ(VLIBCSerialNumberGet(buffer, sizeof buffer, 0), -1);  // no file
    Put(kSerialFile, "KS1\n");
    // A null buffer and a zero size are both refused, even with the file present.
    EXPECT_EQ(VLIBCSerialNumberGet(nullptr, 36, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCSerialNumberGet(buffer, 0, 0), -1);
    EXPECT_EQ(VLIBCSerialNumberGet(buffer, sizeof buffer, 0), 0);
    EXPECT_STREQ(buffer, "KS1");
}

TEST_F(KernelFiles, MacAddressesAreReadInTheirOrder) {
    Put(kCountFile, "3\n");
    // The count file limits how many lines are read. Each line of 12 hexadecimal digits, in either
    // case, becomes 6 bytes, so 3 lines give 18 bytes.
    Put(kMacFile, "001122aabbcc\nDEADBEEF0001\nffffffffffff\n0a0b0c0d0e0f\n");  // a fourth line is not read
    InternalMacs macs;
    // The checks use only its truth value, count(), size() and data().
    ASSERT_TRUE(macs);
    ASSERT_EQ(macs.count(), 3);
    const unsigned char expected[] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0xde, 0xad, 0xbe,
                                      0xef, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(macs.size(), sizeof expected);
    EXPECT_EQ(memcmp(macs.data(), expected, sizeof expected), 0);
}

TEST_F(KernelFiles, MacReadFailsOnAnyFaultyInput) {
    struct Case {
        const char* what;
        const char* count;  // null: no file
        const char* macs;
    };
    // Any of these faults gives a null result with the count set to 0. The count starts at -1 so
    // the check shows it was written. Only counts from 1 to 65535 are accepted, and each line
    // needs exactly 12 hexadecimal digits and its line end.
    const Case kCases[] = {
        {"fewer lines than the count", "3\n", "001122aabbcc\n001122aabbcd\n"},
        {"a count of 0", "0\n", "001122aabbcc\n"},
        {"a count above 65535", "65536\n", "001122aabbcc\n"},
        {"a count that is not a number", "two\n", "001122aabbcc\n"},
        {"no count file", nullptr, "001122aabbcc\n"},
        {"no address file", "1\n", nullptr},
        {"a line of 11 digits", "1\n", "001122aabbc\n"},
        {"a line of 13 digits", "1\n", "001122aabbccd\n"},
        {"a last line without its line end", "2\n", "001122aabbcc\n001122aabbcd"},
        {"a digit that is not hexadecimal", "1\n", "00112g2aabbc\n"},
        {"a blank inside the digits", "1\n", "001122 abbcc\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // SetUp removes all three files, so a case with a null entry really has no such file.
        SetUp();
        if (c.count != nullptr) Put(kCountFile, c.count);
        if (c.macs != nullptr) Put(kMacFile, c.macs);
        int count = -1;
        unsigned char* macs = VLIBCInternalMacsRead(&count);
        EXPECT_EQ(macs, nullptr);
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
