/*
 * Tests the checksum list from the CRC up to the verifier's verdict. The CRC of a descriptor is
 * checked against gzip's trailer. The four-byte sample is checked at offsets derived from a stored
 * key. The writer's lines are checked, and so are the verdicts on well-formed and broken lists.
 * The TempDir fixture builds each line from a real file in a scratch directory and adds the entry
 * to running totals, so a summary line can be appended later. Verify writes the list under
 * kChecksumListName and then verifies the whole directory. Failing streams are built with
 * fopencookie to exercise read errors partway through a list.
 */
#include "checksum/checksum_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "support/test_files.h"

KEST_LOG_TAG("checksum_list_test");

namespace {

// The same seed always gives the same bytes; callers seed with the size, so each size gets its own
// repeatable content. Each byte is the low byte of a 32-bit draw.
std::string RandomBytes(std::size_t size, uint32_t seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine());
    return bytes;
}

// Truncating matters because loops rewrite the same path with contents of different lengths.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// CRC and length from the trailer of `gzip -c`: an oracle on every machine.
void GzipTrailer(const std::string& path, uint32_t* crc, uint32_t* isize) {
    // The gzip trailer is the CRC-32 and the input length of the uncompressed data, so the fastest
    // level gives the same trailer as any other.
    const std::string cmd = "gzip -1 -c '" + path + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<unsigned char> out;
    unsigned char chunk[65536];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
    // A non-zero status means gzip failed, and the trailer would then be meaningless.
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_GE(out.size(), 8u);
    // The gzip format ends with the CRC-32 and then the input size modulo 2^32, each four bytes
    // little-endian.
    const unsigned char* t = out.data() + out.size() - 8;
    *crc = uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
    *isize = uint32_t{t[4]} | uint32_t{t[5]} << 8 | uint32_t{t[6]} << 16 | uint32_t{t[7]} << 24;
}

class TempDir : public TempDirTest {
protected:

    // The writer's line for a file of the directory.
    std::string Line(const std::string& name) {
        // Every call also adds to totals_, so a summary built afterwards covers exactly the lines
        // made so far; the order of Line calls therefore matters.
        ChecksumEntry entry;
        EXPECT_EQ(ChecksumEntryMake(Path(name).c_str(), &entry), 0) << name;
        ChecksumTotalsAdd(&totals_, entry);
        return ChecksumLineFormat(entry, name.c_str());
    }
    // Each call overwrites the list, so only the text passed in is verified.
    int Verify(const std::string& list) {
        WriteFile(Path(kChecksumListName), list);
        return VerifyChecksumList(dir_.c_str());
    }

    ChecksumTotals totals_;
};

TEST(ChecksumCrc, KnownVector) {
    // This is the standard check value of CRC-32 for these nine digits; the second expectation
    // shows a CRC can be continued across chunks by passing the previous result back in, starting
    // from 0.
    EXPECT_EQ(ChecksumCrcUpdate(0, "123456789", 9), 3421780262u);
    EXPECT_EQ(ChecksumCrcUpdate(ChecksumCrcUpdate(0, "1234", 4), "56789", 5), 3421780262u);
}

class ChecksumCrcFile : public TempDir {};

TEST_F(ChecksumCrcFile, MatchesGzipOnRandomFiles) {
    // Around the read buffer's size too, so that streaming across reads counts,
    // and around the size from which a file is read by two threads.
    constexpr auto kSplit = static_cast<std::size_t>(kChecksumSplitMin);
    const std::size_t sizes[] = {0, 1, 3, 4, 5, 4095, 4096, 4097, 131071, 131072, 131073, (1 << 20) + 7,
                                 kSplit - 1, kSplit, 2 * kSplit + 131072 + 5, 10 << 20};
    std::mt19937 pick(7);
    std::vector<std::size_t> all(std::begin(sizes), std::end(sizes));
    // Four more sizes below 10 MiB come from a fixed seed, so every run tests the same sizes.
    for (int i = 0; i < 4; ++i) all.push_back(pick() % (10u << 20));
    for (const std::size_t size : all) {
        const std::string path = Path("f");
        WriteFile(path, RandomBytes(size, static_cast<uint32_t>(size)));
        uint32_t want = 0;
        uint32_t wantSize = 0;
        GzipTrailer(path, &want, &wantSize);
        const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // The outputs are preset to values the call must replace, so a call that left them alone
        // would fail.
        uint32_t crc = 1;
        int64_t got = -1;
        ASSERT_EQ(ChecksumCrcFd(fd.get(), &crc, &got), 0);
        EXPECT_EQ(crc, want) << size;
        EXPECT_EQ(got, static_cast<int64_t>(size));
        // gzip keeps only the size modulo 2^32, so only the low 32 bits can be compared.
        EXPECT_EQ(static_cast<uint32_t>(got), wantSize);
    }
}

// From where the descriptor stands to the end, which is where it is left,
// whether the file is read by one thread or two, and whether its pages are in
// the page cache or must come from the disk.
TEST_F(ChecksumCrcFile, ReadsFromThePositionToTheEnd) {
    constexpr auto kSplit = static_cast<std::size_t>(kChecksumSplitMin);
    // SIZE_MAX marks a case whose pages are never dropped from the page cache.
    constexpr std::size_t kCached = SIZE_MAX;
    struct Case {
        std::size_t size;
        std::size_t position;
        std::size_t uncachedFrom;  // the page cache drops the file from here
    };
    const Case kCases[] = {
        {4096, 1000, kCached},
        {kSplit + 4096, 4095, kCached},  // one thread: fewer than kSplit bytes to go
        {3 * kSplit, 12345, kCached},    // two threads, from a position inside a page
        {3 * kSplit, 0, 0},              // nothing cached: the second thread takes no piece
        {3 * kSplit, 0, 2 * kSplit},     // the second thread stops at the first piece not cached
    };
    for (const Case& c : kCases) {
        const std::string path = Path("f");
        const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
        WriteFile(path, bytes);
        const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (c.uncachedFrom != kCached) {
            // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so the data is written back
            // first; a length of 0 then drops everything from uncachedFrom to the end of the file.
            ASSERT_EQ(fdatasync(fd.get()), 0);
            ASSERT_EQ(posix_fadvise(fd.get(), static_cast<off_t>(c.uncachedFrom), 0, POSIX_FADV_DONTNEED), 0);
        }
        ASSERT_EQ(lseek(fd.get(), static_cast<off_t>(c.position), SEEK_SET), static_cast<off_t>(c.position));
        uint32_t crc = 0;
        int64_t got = -1;
        ASSERT_EQ(ChecksumCrcFd(fd.get(), &crc, &got), 0) << c.size << " " << c.uncachedFrom;
        const std::size_t rest = c.size - c.position;
        // The expected CRC covers only the bytes from the position onwards, and the descriptor
        // must be left at the end of the file.
        EXPECT_EQ(crc, ChecksumCrcUpdate(0, bytes.data() + c.position, rest)) << c.size << " " << c.uncachedFrom;
        EXPECT_EQ(got, static_cast<int64_t>(rest)) << c.size;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(c.size)) << c.size;
    }
}

TEST_F(ChecksumCrcFile, ReadErrorIsReported) {
    // Reading from a directory descriptor fails, which exercises the read-error path.
    const UniqueFd fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint32_t crc = 0;
    int64_t size = 0;
    EXPECT_EQ(ChecksumCrcFd(fd.get(), &crc, &size), VLIB_ERR_SYSTEM_CALL);
}

class ChecksumSampleTest : public TempDir {};

TEST_F(ChecksumSampleTest, OffsetRuleOnStoredKeys) {
    struct Case {
        std::size_t size;
        int64_t key;
        int code;
        int64_t offset;
    };
    // The key is the size plus the offset. For size 5 and key 8 the offset is 3, which is past 5 -
    // 3 = 2 and no more than 3, so it becomes max(5 - 4, 0) = 1. For key 1000 the offset 990 is
    // moved back to 986, where nothing can be read.
    const Case kCases[] = {
        {10, 10, 0, 0},
        {10, 13, 0, 3},                          // 3 + 3 < 10: used as is
        {10, 17, 0, 3},                          // 7 + 3 reaches the end: moved back by 4
        {10, 19, 0, 5},
        {5, 8, 0, 1},                            // 3 or less and past the end: size - 4
        {2, 2, 0, 0},                            // fewer than 4 bytes: always 0
        {2, 3, 0, 0},
        {10, 9, CKSUM_ERR_KEY_TOO_SMALL, 0},
        {10, 1000, CKSUM_ERR_SHORT_READ, 0},     // offset far past the end
    };
    for (const Case& c : kCases) {
        const std::string content = RandomBytes(c.size, static_cast<uint32_t>(c.size));
        WriteFile(Path("f"), content);
        int64_t offset = c.key;
        int64_t sum = -1;
        int64_t size = -1;
        ASSERT_EQ(ChecksumSample(Path("f").c_str(), &offset, &sum, &size), c.code) << c.size << "/" << c.key;
        if (c.code != 0) continue;
        int64_t want = 0;
        // The sum adds the sampled bytes as unsigned values, taking four of them, or all of them
        // when the file is shorter.
        for (std::size_t i = 0; i < std::min<std::size_t>(c.size, 4); ++i) {
            want += static_cast<unsigned char>(content[static_cast<std::size_t>(c.offset) + i]);
        }
        EXPECT_EQ(offset, c.offset) << c.size << "/" << c.key;
        EXPECT_EQ(sum, want) << c.size << "/" << c.key;
        EXPECT_EQ(size, static_cast<int64_t>(c.size));
    }
}

TEST_F(ChecksumSampleTest, RandomOffsetKeepsFourBytesInsideAndIsReproduced) {
    for (std::size_t size = 1; size <= 12; ++size) {
        WriteFile(Path("f"), RandomBytes(size, 3));
        for (int i = 0; i < 50; ++i) {
            // A negative key has the call choose the offset itself, and the test then checks that
            // the chosen offset lands inside the file.
            int64_t offset = -1;
            int64_t sum = 0;
            int64_t got = 0;
            ASSERT_EQ(ChecksumSample(Path("f").c_str(), &offset, &sum, &got), 0);
            ASSERT_GE(offset, 0);
            // The four sampled bytes, or the whole file when it is shorter, must lie before the
            // end.
            ASSERT_LE(offset + std::min<int64_t>(4, static_cast<int64_t>(size)), static_cast<int64_t>(size));
            // What a verifier recomputes from the stored key.
            int64_t again = got + offset;
            int64_t sumAgain = -1;
            ASSERT_EQ(ChecksumSample(Path("f").c_str(), &again, &sumAgain, &got), 0);
            EXPECT_EQ(again, offset);
            EXPECT_EQ(sumAgain, sum);
        }
    }
}

TEST_F(ChecksumSampleTest, FilesWithoutContentHaveFixedValues) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    WriteFile(Path("empty"), "");
    // The link's size is the length of its target text, six characters, not the size of any file
    // it points to.
    ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
    struct Case {
        std::string path;
        int64_t key;
        int code;
        int64_t offset, sum, size;
    };
    std::vector<Case> cases = {
        {Path("fifo"), -1, 0, 51, 1824, 0},
        {Path("fifo"), 7, 0, 51, 1824, 0},       // the stored key plays no part
        {Path("empty"), 99, 0, 0, 2767, 0},
        {Path("link"), 6 + 2, 0, 2, 2, 6},       // not followed; the sum is the offset
        {Path("link"), 6 + 5, 0, 5, 5, 6},       // and no move back from the end
        {Path("link"), 5, CKSUM_ERR_KEY_TOO_SMALL, 0, 0, 0},
        {Path("missing"), 0, VLIB_ERR_STAT, 0, 0, 0},
    };
    // Device nodes need CAP_MKNOD; they are only examined, never opened.
    if (mknod(Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 &&
        mknod(Path("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        // The fixed values are checked only when both device nodes could be made.
        cases.push_back({Path("blk"), 3, 0, 117, 2552, 0});
        cases.push_back({Path("chr"), 3, 0, 130, 1814, 0});
    }
    for (const Case& c : cases) {
        int64_t offset = c.key;
        int64_t sum = -1;
        int64_t size = -1;
        ASSERT_EQ(ChecksumSample(c.path.c_str(), &offset, &sum, &size), c.code) << c.path << " " << c.key;
        if (c.code != 0) continue;
        EXPECT_EQ(offset, c.offset) << c.path;
        EXPECT_EQ(sum, c.sum) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
}

class ChecksumList : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        // The fixture makes one file of each kind the list must handle: a 1 MiB file, a file of
        // 70000 bytes, a two-byte file, and a name with quotes and a semicolon that must be
        // written verbatim. It also makes a FIFO, a symlink to zImage and a subdirectory.
        WriteFile(Path("zImage"), RandomBytes(1 << 20, 1));
        WriteFile(Path("rd.gz"), RandomBytes(70000, 2));
        WriteFile(Path("two"), "\x10\xF0");
        WriteFile(Path("q\"u;o'te"), RandomBytes(9, 4));
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("zImage", Path("link").c_str()), 0);
        ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    }
};

std::string Chomp(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::string Summary(int64_t sizes, int64_t keys, int64_t sums) {
    // The test builds its summary with the library's own formatter, so the expected text follows
    // the writer's format.
    return ChecksumSummaryFormat({sizes, keys, sums});
}

TEST_F(ChecksumList, VerdictOnEachListShape) {
    const std::string z = Line("zImage");
    const std::string files = z + Line("rd.gz") + Line("two") + Line("q\"u;o'te") + Line("fifo") + Line("link");
    // The totals are copied after the six lines and before any other Line call, so they describe
    // exactly `files`.
    const ChecksumTotals t = totals_;
    // zImage's line split into its fields, to build faulty variants of it.
    char crc[32], name[32];
    long long size = 0, key = 0, sum = 0;
    // zImage's line is split into CRC, size, name, key and sum so that single fields can be
    // spoiled.
    ASSERT_EQ(sscanf(z.c_str(), "%31s %lld %31s %lld %lld", crc, &size, name, &key, &sum), 5);
    const auto zWith = [&](const std::string& f1, const std::string& f2, const std::string& f4,
                           const std::string& f5) { return f1 + " " + f2 + " zImage " + f4 + " " + f5 + "\n"; };
    const std::string c = crc, s = std::to_string(size), k = std::to_string(key), u = std::to_string(sum);
    std::string manyFifoLines;
    // 9300 keys of 999999999999999 add up to about 9.3e18, which is past the largest int64 of
    // about 9.22e18, so the key total overflows.
    for (int i = 0; i < 9300; ++i) manyFifoLines += "0 0 fifo 999999999999999 1824\n";

    struct Case {
        const char* what;
        std::string list;
        int code;
    };
    // The table shows the rules the verifier keeps. The summary line is optional, and once it
    // appears nothing after it is read. Blank lines, CRLF endings, NUL bytes, fields of 16 or more
    // characters, names with a slash and lines over 511 characters are all rejected. Runs of
    // blanks and a missing final newline are accepted.
    const Case kCases[] = {
        {"writer's lines", files, 0},
        {"writer's lines and summary", files + Summary(t.sizes, t.keys, t.sums), 0},
        {"summary without blank after #", files + "#Kestcksum\t" + std::to_string(t.sizes) + " " +
                                               std::to_string(t.keys) + " " + std::to_string(t.sums) + "\n", 0},
        {"summary, second total off by one", files + Summary(t.sizes, t.keys + 1, t.sums), CKSUM_ERR_MISMATCH},
        {"summary, first total off by one", files + Summary(t.sizes - 1, t.keys, t.sums), CKSUM_ERR_MISMATCH},
        {"summary word misspelt", files + "# KestCksum 1 2 3\n", CKSUM_ERR_MISMATCH},
        {"summary with two totals", files + "# Kestcksum 1 2\n", CKSUM_ERR_MISMATCH},
        {"summary line only", Summary(0, 0, 0), CKSUM_ERR_MISMATCH},
        {"nothing after the summary is read", z + Summary(size, key, sum) + "junk\n", 0},
        {"blank line in the middle", z + "\n" + files, CKSUM_ERR_MISMATCH},
        {"blank line at the end", files + "\n", CKSUM_ERR_MISMATCH},
        {"blanks-only line", z + " \t\n", CKSUM_ERR_MISMATCH},
        {"last line without newline", Chomp(files), 0},
        {"leading spaces and tabs, runs of blanks", " \t" + c + "\t\t" + s + "  zImage " + k + " \t" + u + "\n", 0},
        {"empty list", "", CKSUM_ERR_MISMATCH},
        {"FIFO by hand", "0 0 fifo 51 1824\n", 0},
        {"FIFO, any field 4", "0 0 fifo 7 1824\n", 0},
        {"FIFO, field 4 still counts in the summary", "0 0 fifo 7 1824\n" + Summary(0, 7, 1824), 0},
        {"FIFO, wrong sum", "0 0 fifo 51 1825\n", CKSUM_ERR_MISMATCH},
        {"FIFO, wrong CRC", "1 0 fifo 51 1824\n", CKSUM_ERR_MISMATCH},
        {"missing file", z + "0 0 nothere 0 2767\n", VLIB_ERR_STAT},
        {"field 4 smaller than the size", zWith(c, s, std::to_string(size - 1), u), CKSUM_ERR_KEY_TOO_SMALL},
        {"field 5 off by one", zWith(c, s, k, std::to_string(sum + 1)), CKSUM_ERR_MISMATCH},
        {"field 2 off by one", zWith(c, std::to_string(size + 1), std::to_string(key + 1), u), CKSUM_ERR_MISMATCH},
        {"field 2 with a leading zero", zWith(c, "0" + s, k, u), CKSUM_ERR_MISMATCH},
        {"CRC off by one", zWith(std::to_string(std::stoull(c) ^ 1), s, k, u), CKSUM_ERR_MISMATCH},
        {"four fields", c + " " + s + " zImage " + k + "\n", CKSUM_ERR_MISMATCH},
        {"six fields", Chomp(z) + " 0\n", CKSUM_ERR_MISMATCH},
        {"field 4 not a number", zWith(c, s, k + "x", u), CKSUM_ERR_MISMATCH},
        {"negative field 4", "0 0 fifo -1 1824\n", CKSUM_ERR_MISMATCH},
        {"CRLF line end", Chomp(z) + "\r\n", CKSUM_ERR_MISMATCH},
        {"NUL inside a line", std::string("0 0 fifo 51 1824\0\n", 18), CKSUM_ERR_MISMATCH},
        {"16-character field 1", "0000000000000000 0 fifo 51 1824\n", CKSUM_ERR_MISMATCH},
        {"16-digit field 4", "0 0 fifo 0000000000000051 1824\n", CKSUM_ERR_MISMATCH},
        {"16-digit field 5", "0 0 fifo 51 0000000000001824\n", CKSUM_ERR_MISMATCH},
        {"name in a sub-folder", "0 0 ./fifo 51 1824\n", CKSUM_ERR_MISMATCH},
        {"name leaving the directory", "0 0 sub/../fifo 51 1824\n", CKSUM_ERR_MISMATCH},
        {"256-character name", "0 0 " + std::string(256, 'n') + " 51 1824\n", CKSUM_ERR_MISMATCH},
        {"line over 511 characters", std::string(500, ' ') + "0 0 fifo 51 1824\n", CKSUM_ERR_MISMATCH},
        {"line of 511 characters", std::string(511 - 16, ' ') + "0 0 fifo 51 1824\n", 0},
        {"a directory cannot be checksummed", "0 4096 sub 4096 0\n", VLIB_ERR_SYSTEM_CALL},
        {"totals that overflow", manyFifoLines, CKSUM_ERR_MISMATCH},
    };
    for (const Case& cs : kCases) EXPECT_EQ(Verify(cs.list), cs.code) << cs.what;
}

TEST_F(ChecksumList, TwoByteFileIsSampledFromOffsetZero) {
    // With fewer than four bytes the offset is 0, so the key is 2 + 0 and the sum is 0x10 + 0xF0 =
    // 256.
    uint32_t crc = ChecksumCrcUpdate(0, "\x10\xF0", 2);
    EXPECT_EQ(Line("two"), std::to_string(crc) + " 2 two 2 256\n");
}

TEST_F(ChecksumList, OffsetFromContentIsTheSameEveryTimeAndVerifies) {
    const std::size_t kSizes[] = {1, 3, 5, 4096, 100003};
    for (const std::size_t size : kSizes) {
        const std::string name = "f" + std::to_string(size);
        WriteFile(Path(name), RandomBytes(size, static_cast<uint32_t>(size)));
        ChecksumEntry first, second;
        // kFromContent takes the offset from the file's own CRC, so two runs over the same file
        // must give the same line.
        ASSERT_EQ(ChecksumEntryMake(Path(name).c_str(), &first, ChecksumOffset::kFromContent), 0);
        ASSERT_EQ(ChecksumEntryMake(Path(name).c_str(), &second, ChecksumOffset::kFromContent), 0);
        EXPECT_EQ(ChecksumLineFormat(first, name.c_str()), ChecksumLineFormat(second, name.c_str())) << size;
        // The offset is the CRC's remainder, moved inside the file as any offset is.
        int64_t at = first.crc % static_cast<int64_t>(size);
        const int64_t s = static_cast<int64_t>(size);
        // For size 5 with a remainder of 3: 3 is at least 5 - 3 = 2 and no more than 3, so the
        // offset becomes max(1, 0) = 1, and the key is 5 + 1 = 6.
        if (at >= s - 3) at = at <= 3 ? std::max<int64_t>(s - 4, 0) : at - 4;
        EXPECT_EQ(first.key, s + at) << size;
        EXPECT_EQ(Verify(ChecksumLineFormat(first, name.c_str())), 0) << size;
    }
}

TEST_F(ChecksumList, WriterLinesOfSpecialFiles) {
    EXPECT_EQ(Line("fifo"), "0 0 fifo 51 1824\n");
    ChecksumEntry link;
    ASSERT_EQ(ChecksumEntryMake(Path("link").c_str(), &link), 0);
    // The link is not followed: its CRC is 0, its size is the six characters of "zImage", and its
    // sum equals its offset, which is the key minus 6.
    EXPECT_EQ(link.crc, 0u);
    EXPECT_EQ(link.size, 6);
    EXPECT_EQ(link.sum, link.key - 6);
}

TEST_F(ChecksumList, ChangedByteOutsideTheSampleIsCaught) {
    const std::string line = Line("zImage");
    ASSERT_EQ(Verify(line), 0);
    long long key = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%*s %*s %*s %lld", &key), 1);
    // The key minus 1 MiB is the sample offset; adding half a MiB modulo 1 MiB puts the flipped
    // byte outside the four sampled bytes, so only the CRC can catch the change.
    const long long at = (key - (1 << 20) + (1 << 19)) % (1 << 20);  // half a file away from the sample
    std::fstream f(Path("zImage"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    const char old = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(old ^ 0x01));
    f.close();
    EXPECT_EQ(Verify(line), CKSUM_ERR_MISMATCH);
}

TEST_F(ChecksumList, PathLongerThan255IsRefused) {
    // The longest name that still fits beside the directory, and one more.
    const std::size_t fits = kChecksumNameMax - dir_.size() - 1;
    const std::string name(fits, 'a');
    const std::string longer(fits + 1, 'a');
    WriteFile(Path(name), "data");
    WriteFile(Path(longer), "data");
    EXPECT_EQ(Verify(Line(name)), 0);
    EXPECT_EQ(Verify(Line(longer)), CKSUM_ERR_MISMATCH);
}

TEST_F(ChecksumList, NamesALineCannotCarryAreRefusedByTheWriter) {
    // A line is written as CRC, size, name, key and sum, so this entry prints as "1 2 name 3 4".
    const ChecksumEntry entry{1, 2, 3, 4};
    const std::string kNames[] = {"a b", "a\tb", "a\nb", "", std::string(256, 'x'), "a/b", "../x"};
    for (const std::string& name : kNames) {
        EXPECT_FALSE(ChecksumNameValid(name.c_str())) << name;
        EXPECT_EQ(ChecksumLineFormat(entry, name.c_str()), "") << name;
    }
    // Quotes and semicolons are not special in a line and pass unescaped.
    EXPECT_EQ(ChecksumLineFormat(entry, "a\"b';c"), "1 2 a\"b';c 3 4\n");
}

TEST_F(ChecksumList, MissingDirectoryOrList) {
    EXPECT_EQ(VerifyChecksumList(nullptr), CKSUM_ERR_NO_DIRECTORY);
    EXPECT_EQ(VerifyChecksumList(""), CKSUM_ERR_NO_DIRECTORY);
    // A directory that exists but has no list fails on opening the list, not on the directory.
    EXPECT_EQ(VerifyChecksumList(dir_.c_str()), VLIB_ERR_OPEN);
}

TEST_F(ChecksumList, ListThatIsNotARegularFileIsRefusedWithoutBlocking) {
    struct Case {
        const char* what;
        std::function<int(const char*)> plant;
    };
    const Case kCases[] = {
        {"directory", [](const char* p) { return mkdir(p, 0700); }},
        {"FIFO", [](const char* p) { return mkfifo(p, 0600); }},
        {"link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
    };
    const std::string list = Path(kChecksumListName);
    // The default action of SIGALRM ends the process, so a hang becomes a failure after 20
    // seconds.
    alarm(20);  // a verifier that blocks fails the test instead of hanging it
    for (const Case& c : kCases) {
        ASSERT_EQ(c.plant(list.c_str()), 0) << c.what;
        EXPECT_EQ(VerifyChecksumList(dir_.c_str()), VLIB_ERR_OPEN) << c.what;
        // Each planted list is removed so that the next case can plant its own at the same name.
        ASSERT_EQ(remove(list.c_str()), 0) << c.what;
    }
    alarm(0);
}

// A stream that hands out `text` and then fails, like a list on a failing disk.
struct FailingSource {
    std::string text;
    std::size_t pos = 0;
};

// The function hands out the whole text and then fails every later read with EIO; a read function
// that returns -1 sets the stream's error indicator.
ssize_t FailingRead(void* cookie, char* buf, size_t size) {
    auto* src = static_cast<FailingSource*>(cookie);
    if (src->pos == src->text.size()) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, src->text.size() - src->pos);
    memcpy(buf, src->text.data() + src->pos, n);
    src->pos += n;
    return static_cast<ssize_t>(n);
}

TEST_F(ChecksumList, ReadErrorAfterAGoodLineFails) {
    const std::string line = Line("rd.gz");
    FailingSource src{line};
    FILE* list = fopencookie(&src, "r", cookie_io_functions_t{FailingRead, nullptr, nullptr, nullptr});
    ASSERT_NE(list, nullptr);
    // A good line followed by a read error must not pass, even though every line that was read
    // checked out.
    EXPECT_EQ(VerifyChecksumStream(list, dir_.c_str()), CKSUM_ERR_MISMATCH);
    fclose(list);
    // The same line from a healthy stream passes.
    FILE* healthy = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
    ASSERT_NE(healthy, nullptr);
    EXPECT_EQ(VerifyChecksumStream(healthy, dir_.c_str()), 0);
    fclose(healthy);
}

TEST_F(ChecksumList, BootVerifyPatchMapsTheVerdict) {
    WriteFile(Path(kChecksumListName), Line("zImage"));
    EXPECT_EQ(KESTBootVerifyPatch(dir_.c_str()), 0);
    // This list fails with VLIB_ERR_STAT, and the wrapper turns that failure into -1.
    WriteFile(Path(kChecksumListName), "0 0 nothere 0 2767\n");
    EXPECT_EQ(KESTBootVerifyPatch(dir_.c_str()), -1);
}

}  // namespace
