// Runs inside the appliance sandbox: writes the kernel files the device keys
// are built from under /proc/sys/kernel.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_files.h"
#include "vault/vault_keys.h"

namespace {

constexpr char kSerialFile[] = "/proc/sys/kernel/kest_serial";

class DeviceKeys : public TempDirTest {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("KEST_IN_SANDBOX"), nullptr) << "must run inside the appliance sandbox";
        ASSERT_GE(sodium_init(), 0);
        TempDirTest::SetUp();
        WriteAll("/proc/sys/kernel/kest_internal_netif_num", "2\n");
        WriteAll("/proc/sys/kernel/kest_mac_addresses", "001132a0b1c2\n001132a0b1c3\n");
        std::filesystem::remove_all(kSerialFile);
    }
};

// Every value that needs the serial number, each into a buffer of its size.
struct SerialUser {
    const char* name;
    size_t size;
    std::function<bool(unsigned char*)> build;
};
const SerialUser kSerialUsers[] = {
    {"serial digest", kVaultDigestSize, VaultSerialDigest},
    {"nonce", kVaultNonceSize, VaultNonce},
    {"current key", kVaultKeySize, VaultCurrentKey},
    {"legacy key", kVaultKeySize, VaultLegacyKey},
};

TEST_F(DeviceKeys, UnreadableSerialNumberFailsEveryValueBuiltFromIt) {
    const std::function<void()> kUnreadable[] = {
        [] {},                                                   // no file
        [] { std::filesystem::create_directory(kSerialFile); },  // opens, but read fails
    };
    for (size_t i = 0; i < std::size(kUnreadable); ++i) {
        std::filesystem::remove_all(kSerialFile);
        kUnreadable[i]();
        for (const SerialUser& user : kSerialUsers) {
            unsigned char out[kVaultKeySize + kVaultNonceSize] = {};
            EXPECT_FALSE(user.build(out)) << user.name << " in case " << i;
        }
    }
}

TEST_F(DeviceKeys, ReadableSerialNumberIsHashedWithoutItsLineEnd) {
    const std::string serial = "KS2026VLT0042";
    WriteAll(kSerialFile, serial + "\n");
    unsigned char expected[kVaultNonceSize];
    for (const SerialUser& user : kSerialUsers) {
        unsigned char out[kVaultKeySize + kVaultNonceSize] = {};
        EXPECT_TRUE(user.build(out)) << user.name;
        if (user.size == kVaultKeySize) continue;  // the keys are checked end to end
        ASSERT_EQ(crypto_generichash(expected, user.size, reinterpret_cast<const unsigned char*>(serial.data()),
                                     serial.size(), nullptr, 0), 0);
        EXPECT_EQ(memcmp(out, expected, user.size), 0) << user.name;
    }
}

TEST_F(DeviceKeys, CpuinfoThatCannotBeReadIsNoEmptyText) {
    unsigned char out[kVaultDigestSize];
    EXPECT_FALSE(VaultCpuinfoDigest(out, Path("missing").c_str()));
    std::filesystem::create_directory(Path("directory"));
    EXPECT_FALSE(VaultCpuinfoDigest(out, Path("directory").c_str()));  // opens, but read fails

    // An empty file is readable: its digest is that of no text at all.
    unsigned char empty[kVaultDigestSize];
    ASSERT_EQ(crypto_generichash(empty, sizeof empty, nullptr, 0, nullptr, 0), 0);
    EXPECT_TRUE(VaultCpuinfoDigest(out, Write("empty", "").c_str()));
    EXPECT_EQ(memcmp(out, empty, sizeof out), 0);
}

}  // namespace
