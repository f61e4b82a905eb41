#include "checksum/checksum_list.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <memory>
#include <cstring>
#include <random>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"

KEST_LOG_TAG("updater_checksum");

namespace {

// Large enough that the read calls cost little next to the copy out of the page
// cache, small enough that the CRC runs over data still in the L2 cache.
constexpr std::size_t kCrcBufferSize = 128 * 1024;

// The helper thread of a large file asks the page cache about this much at a time.
constexpr int64_t kResidencyWindow = 8 << 20;

// How far ahead of its reading the first thread has a large file that is not
// in the page cache read in.
constexpr int64_t kReadAheadWindow = 16 << 20;

// Files larger than this get a sequential read-ahead hint; for small files the
// extra call would cost more than it saves.
constexpr int64_t kReadAheadHintMin = 1 << 20;

// Files without content to sample carry fixed values, so that a list can name
// device nodes and FIFOs and still verify.
struct FixedSample {
    int64_t offset;
    int64_t sum;
};
constexpr FixedSample kBlockDeviceSample{117, 2552};
constexpr FixedSample kCharDeviceSample{130, 1814};
constexpr FixedSample kFifoSample{51, 1824};
constexpr FixedSample kEmptySample{0, 2767};

// The CRC of gzip and Ethernet, in its reflected form.
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

using CrcBuffer = std::unique_ptr<unsigned char[]>;

CrcBuffer CrcBufferMake() { return CrcBuffer(new unsigned char[kCrcBufferSize]); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Uniform in [0, n) for n > 0; verifiers never depend on the value chosen.
int64_t RandomBelow(int64_t n) {
    static std::mt19937_64 engine = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        }
        return std::mt19937_64(seed);
    }();
    return static_cast<int64_t>(engine() % static_cast<uint64_t>(n));
}

// The CRC of two pieces joined, from the CRC of each: the first one's is
// carried over the length of the second (multiplied by x^(8 * length) modulo
// the polynomial) and added. Arithmetic in the CRC's own reflected bit order,
// where the top bit stands for x^0.
uint32_t CrcMultiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kCrcPolynomial : b >> 1;
    }
    return product;
}

uint32_t CrcJoin(uint32_t first, uint32_t second, int64_t secondLength) {
    uint32_t shift = 1u << 31;   // x^0
    uint32_t power = 1u << 23;   // x^8, squared for each bit of the length
    for (auto n = static_cast<uint64_t>(secondLength); n != 0; n >>= 1) {
        if ((n & 1) != 0) shift = CrcMultiply(shift, power);
        power = CrcMultiply(power, power);
    }
    return CrcMultiply(shift, first) ^ second;
}

// What one reader made of a stretch of a file.
struct CrcRun {
    uint32_t crc = 0;
    int64_t length = 0;   // bytes read
    bool atEnd = false;   // a read found the end of the file
    bool failed = false;  // a read failed
};

// `next` read on from where `run` ended.
void CrcRunAppend(CrcRun* run, const CrcRun& next) {
    run->crc = CrcJoin(run->crc, next.crc, next.length);
    run->length += next.length;
    run->atEnd = next.atEnd;
    run->failed = next.failed;
}

// Reads on in `fd` from where `run`, begun at `from`, ended, until `limit`
// more bytes were read or the file ends.
void CrcRead(int fd, int64_t from, int64_t limit, unsigned char* buf, CrcRun* run) {
    for (int64_t done = 0; done < limit;) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(kCrcBufferSize, limit - done));
        const ssize_t n = pread(fd, buf, want, from + run->length);
        if (n < 0) {
            if (errno == EINTR) continue;
            run->failed = true;
            return;
        }
        if (n == 0) {
            run->atEnd = true;
            return;
        }
        run->crc = libdeflate_crc32(run->crc, buf, static_cast<std::size_t>(n));
        run->length += n;
        done += n;
    }
}

// Whether the page cache holds every page of the `length` bytes from `from`.
// The mapping only asks the kernel and is never read, so a file cut short
// meanwhile cannot fault.
bool Cached(int fd, int64_t from, int64_t length) {
    static const auto kPage = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident[kResidencyWindow / 4096];
    if (kPage < 4096) return false;
    const int64_t first = from - from % kPage;
    for (int64_t at = first; at < from + length; at += kResidencyWindow) {
        const auto window = static_cast<std::size_t>(std::min(kResidencyWindow, from + length - at));
        void* map = mmap(nullptr, window, PROT_READ, MAP_SHARED, fd, at);
        if (map == MAP_FAILED) return false;
        const int asked = mincore(map, window, resident);
        munmap(map, window);
        if (asked != 0) return false;
        const auto pages = static_cast<std::size_t>((static_cast<int64_t>(window) + kPage - 1) / kPage);
        if (!std::all_of(resident, resident + pages, [](unsigned char r) { return (r & 1) != 0; })) return false;
    }
    return true;
}

// A large regular file read by two threads: cut into pieces that the
// caller's thread and a helper thread take in turn, so that on two cores the
// copy out of the page cache and the CRC of one piece run beside those of
// another, and a helper that gets no core leaves the caller no more to do
// than reading alone. Each piece's CRC is kept apart and all are joined in
// file order. The helper takes only pieces the page cache holds whole: on a
// disk two readers of one file would make it seek back and forth. A file that
// must come from the disk is asked for in order, a window ahead of the first
// thread, so that the device gets long requests and the helper finds the
// pieces it may take. The helper is joined on every path.
class SharedCrcRead {
public:
    SharedCrcRead(int fd, int64_t from, int64_t to)
        : fd_(fd), from_(from), to_(to), pieceLength_(PieceLength(to - from)),
          count_(static_cast<int>((to - from + pieceLength_ - 1) / pieceLength_)),
          lastLength_(to - from - static_cast<int64_t>(count_ - 1) * pieceLength_), buf_(CrcBufferMake()),
          readAhead_(!Cached(fd, from, PieceSize(0))), readAheadEnd_(from) {
        ReadAhead(from);
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return;
        pthread_attr_setstacksize(&attr, kStackSize);
        // Signals stay with the updater's own thread, which waits for its children.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        started_ = pthread_create(&thread_, &attr, RunHelper, this) == 0;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        pthread_attr_destroy(&attr);
    }
    SharedCrcRead(const SharedCrcRead&) = delete;
    SharedCrcRead& operator=(const SharedCrcRead&) = delete;
    ~SharedCrcRead() { Join(); }

    // Reads pieces until none is left, waits for the helper and joins the
    // CRCs, up to the piece where the file ended or a read failed. A piece
    // the helper could not read is read again here.
    CrcRun Read(unsigned char* buf) {
        for (int i; (i = next_.fetch_add(1)) < count_;) {
            ReadAhead(PieceAt(i));
            ReadPiece(i, buf);
        }
        Join();
        CrcRun run;
        for (int i = 0; i < count_ && !run.atEnd && !run.failed; ++i) {
            if (pieces_[i].run.failed && pieces_[i].byHelper) {
                pieces_[i].run = CrcRun{};
                ReadPiece(i, buf);
            }
            CrcRunAppend(&run, pieces_[i].run);
        }
        return run;
    }

private:
    static constexpr int kPieces = 32;
    static constexpr int64_t kPieceMin = 512 * 1024;
    static constexpr std::size_t kStackSize = 256 * 1024;

    struct Piece {
        CrcRun run;
        bool byHelper = false;
    };

    // A multiple of the buffer size.
    static int64_t PieceLength(int64_t total) {
        const int64_t even = (total + kPieces - 1) / kPieces;
        const auto unit = static_cast<int64_t>(kCrcBufferSize);
        return std::max(kPieceMin, (even + unit - 1) / unit * unit);
    }
    int64_t PieceAt(int i) const { return from_ + static_cast<int64_t>(i) * pieceLength_; }
    int64_t PieceSize(int i) const { return i == count_ - 1 ? lastLength_ : pieceLength_; }

    // Asks for what lies up to a window past `at`, once, when the file was
    // not in the page cache. The device reads it while the threads work.
    void ReadAhead(int64_t at) {
        const int64_t end = std::min(at + kReadAheadWindow, to_);
        if (!readAhead_ || end <= readAheadEnd_) return;
        posix_fadvise(fd_, readAheadEnd_, end - readAheadEnd_, POSIX_FADV_WILLNEED);
        readAheadEnd_ = end;
    }
    void ReadPiece(int i, unsigned char* buf) { CrcRead(fd_, PieceAt(i), PieceSize(i), buf, &pieces_[i].run); }

    static void* RunHelper(void* self) {
        static_cast<SharedCrcRead*>(self)->Help();
        return nullptr;
    }
    void Help() {
        for (int i = next_.load(); i < count_;) {
            if (!Cached(fd_, PieceAt(i), PieceSize(i))) return;
            // Another piece was taken meanwhile: look at the next one left.
            if (!next_.compare_exchange_strong(i, i + 1)) continue;
            pieces_[i].byHelper = true;
            ReadPiece(i, buf_.get());
            if (pieces_[i].run.failed) return;
            i = next_.load();
        }
    }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }

    int fd_;
    int64_t from_;
    int64_t to_;
    int64_t pieceLength_;
    int count_;
    int64_t lastLength_;
    CrcBuffer buf_;
    bool readAhead_;          // the first piece was not in the page cache
    int64_t readAheadEnd_;    // what was asked for so far (the first thread's alone)
    std::array<Piece, kPieces> pieces_{};
    std::atomic<int> next_{0};
    pthread_t thread_{};
    bool started_ = false;
};

// Sequential reads from the descriptor's position to the end: what cksum
// reads. A large regular file is read by two threads; the position is left at
// the end either way.
int CrcStream(int fd, unsigned char* buf, uint32_t* crc, int64_t* size) {
    struct stat st {};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size - start >= kChecksumSplitMin) {
        SharedCrcRead shared(fd, start, st.st_size);
        CrcRun run = shared.Read(buf);
        // A file that grew meanwhile is read to its end.
        if (!run.failed && !run.atEnd) {
            CrcRun rest;
            CrcRead(fd, start + run.length, INT64_MAX, buf, &rest);
            CrcRunAppend(&run, rest);
        }
        if (run.failed) return VLIB_ERR_SYSTEM_CALL;
        lseek(fd, start + run.length, SEEK_SET);
        *crc = run.crc;
        *size = run.length;
        return 0;
    }

    uint32_t value = 0;
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, kCrcBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return VLIB_ERR_SYSTEM_CALL;
        }
        if (n == 0) break;
        value = libdeflate_crc32(value, buf, static_cast<std::size_t>(n));
        total += n;
    }
    *crc = value;
    *size = total;
    return 0;
}

// The sample of a file whose lstat result is `st`. `fd` may be a descriptor
// already open on a file that has content; otherwise the file is opened here.
int SampleExamined(const char* path, const struct stat& st, int fd, int64_t* offset, int64_t* sum,
                   int64_t* size) {
    const FixedSample* fixed = nullptr;
    if (S_ISBLK(st.st_mode)) {
        fixed = &kBlockDeviceSample;
    } else if (S_ISCHR(st.st_mode)) {
        fixed = &kCharDeviceSample;
    } else if (S_ISFIFO(st.st_mode)) {
        fixed = &kFifoSample;
    } else if (st.st_size <= 0) {
        fixed = &kEmptySample;
    }
    if (fixed != nullptr) {
        *offset = fixed->offset;
        *sum = fixed->sum;
        *size = 0;
        return 0;
    }

    const int64_t fileSize = st.st_size;
    int64_t at;
    if (*offset < 0) {
        at = RandomBelow(fileSize);
    } else {
        at = *offset - fileSize;
        if (at < 0) return CKSUM_ERR_KEY_TOO_SMALL;
    }
    if (S_ISLNK(st.st_mode)) {
        *offset = at;
        *sum = at;
        *size = fileSize;
        return 0;
    }
    // Keep all four bytes inside the file, the same way for the writer's
    // random offset and for the verifier's stored one.
    if (at >= fileSize - 3) at = at <= 3 ? std::max<int64_t>(fileSize - 4, 0) : at - 4;

    UniqueFd own;
    if (fd < 0) {
        own.reset(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!own) return VLIB_ERR_OPEN;
        fd = own.get();
    }
    if (lseek(fd, at, SEEK_SET) < 0) return CKSUM_ERR_SEEK;
    unsigned char bytes[4] = {};
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(fileSize, 4));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, bytes + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < want) return CKSUM_ERR_SHORT_READ;
    *offset = at;
    *sum = int64_t{bytes[0]} + bytes[1] + bytes[2] + bytes[3];
    *size = fileSize;
    return 0;
}

// What cksum reports for a file: nothing is read from devices and FIFOs, a
// link counts its own size. `fd` receives the descriptor of a file that was
// read, for sampling.
int CksumExamined(const char* path, const struct stat& st, unsigned char* buf, UniqueFd* fd,
                  uint32_t* crc, int64_t* size) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        *crc = 0;
        *size = 0;
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        *crc = 0;
        *size = st.st_size;
        return 0;
    }
    // O_NONBLOCK and O_NOFOLLOW: a file swapped for a FIFO or a link after
    // the lstat must neither block nor be followed.
    fd->reset(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!*fd) return VLIB_ERR_SYSTEM_CALL;
    if (st.st_size > kReadAheadHintMin) posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return CrcStream(fd->get(), buf, crc, size);
}

// A decimal field of 1 to 15 digits.
bool ParseNumber(std::string_view text, int64_t* value) {
    if (text.empty() || text.size() > kChecksumNumberMax) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(text.data(), text.data() + text.size(), *value).ec == std::errc{};
}

struct FileLine {
    std::string_view crc;
    std::string_view size;
    std::string_view name;
    int64_t sizeValue = 0;
    int64_t key = 0;
    int64_t sum = 0;
};

// Exactly five fields within their limits; numbers in fields 2, 4 and 5.
bool ParseFileLine(std::string_view line, FileLine* out) {
    std::string_view fields[5];
    std::size_t count = 0;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        if (count == 5) return false;
        const std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        fields[count++] = line.substr(start, i - start);
    }
    if (count != 5) return false;
    if (fields[0].size() > kChecksumNumberMax || fields[2].size() > kChecksumNameMax) return false;
    // A name is read in the list's directory, never beside or above it.
    if (fields[2].find('/') != std::string_view::npos) return false;
    out->crc = fields[0];
    out->size = fields[1];
    out->name = fields[2];
    return ParseNumber(fields[1], &out->sizeValue) && ParseNumber(fields[3], &out->key) &&
           ParseNumber(fields[4], &out->sum);
}

// "#", optional blanks, "Kestcksum", then the three totals, each after blanks.
bool SummaryMatches(std::string_view line, const ChecksumTotals& totals) {
    static constexpr std::string_view kWord = "Kestcksum";
    std::size_t i = 1;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (line.substr(i, kWord.size()) != kWord) return false;
    i += kWord.size();
    const int64_t expected[3] = {totals.sizes, totals.keys, totals.sums};
    for (const int64_t want : expected) {
        if (i == line.size() || !IsBlank(line[i])) return false;
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size() || line[i] < '0' || line[i] > '9') return false;
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), value);
        if (ec != std::errc{} || value != want) return false;
        i = static_cast<std::size_t>(end - line.data());
    }
    while (i < line.size() && IsBlank(line[i])) ++i;
    return i == line.size();
}

enum class LineRead { kLine, kEnd, kTooLong, kError };

// One list line without its newline; the last line may lack one.
LineRead ReadListLine(FILE* list, char (&buf)[kChecksumLineMax], std::size_t* len) {
    std::size_t n = 0;
    int c;
    while ((c = getc_unlocked(list)) != EOF) {
        if (c == '\n') {
            *len = n;
            return LineRead::kLine;
        }
        if (n == kChecksumLineMax) return LineRead::kTooLong;
        buf[n++] = static_cast<char>(c);
    }
    if (ferror(list)) return LineRead::kError;
    if (n == 0) return LineRead::kEnd;
    *len = n;
    return LineRead::kLine;
}

bool TextEquals(std::string_view text, uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return ec == std::errc{} && text == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// Checks one file line against the file it names and adds it to the totals.
int CheckFileLine(const char* path, const FileLine& line, unsigned char* buf, ChecksumTotals* totals) {
    struct stat st {};
    if (lstat(path, &st) != 0) return VLIB_ERR_STAT;

    UniqueFd fd;
    uint32_t crc = 0;
    int64_t cksumSize = 0;
    if (const int rc = CksumExamined(path, st, buf, &fd, &crc, &cksumSize); rc != 0) return rc;

    if (__builtin_add_overflow(totals->keys, line.key, &totals->keys)) return CKSUM_ERR_MISMATCH;
    int64_t offset = line.key;
    int64_t sum = 0;
    int64_t size = 0;
    if (const int rc = SampleExamined(path, st, fd.get(), &offset, &sum, &size); rc != 0) return rc;
    if (line.sum != sum || line.sizeValue != size) return CKSUM_ERR_MISMATCH;
    if (__builtin_add_overflow(totals->sums, sum, &totals->sums)) return CKSUM_ERR_MISMATCH;

    // cksum's words are compared as text, so "007" never stands for 7.
    if (!TextEquals(line.crc, crc) || !TextEquals(line.size, static_cast<uint64_t>(cksumSize))) {
        return CKSUM_ERR_MISMATCH;
    }
    if (__builtin_add_overflow(totals->sizes, size, &totals->sizes)) return CKSUM_ERR_MISMATCH;
    return 0;
}

}  // namespace

uint32_t ChecksumCrcUpdate(uint32_t crc, const void* data, std::size_t len) {
    return libdeflate_crc32(crc, data, len);
}

int ChecksumCrcFd(int fd, uint32_t* crc, int64_t* size) {
    const CrcBuffer buf = CrcBufferMake();
    return CrcStream(fd, buf.get(), crc, size);
}

int ChecksumSample(const char* path, int64_t* offset, int64_t* sum, int64_t* size) {
    struct stat st {};
    if (lstat(path, &st) != 0) return VLIB_ERR_STAT;
    return SampleExamined(path, st, -1, offset, sum, size);
}

int VerifyChecksumStream(FILE* list, const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return CKSUM_ERR_NO_DIRECTORY;
    if (list == nullptr) return VLIB_ERR_OPEN;

    const CrcBuffer buf = CrcBufferMake();
    ChecksumTotals totals;
    bool fileLineSeen = false;
    char line[kChecksumLineMax];
    std::string path;
    for (;;) {
        std::size_t len = 0;
        switch (ReadListLine(list, line, &len)) {
        case LineRead::kEnd: return fileLineSeen ? 0 : CKSUM_ERR_MISMATCH;
        case LineRead::kTooLong:
        case LineRead::kError: return CKSUM_ERR_MISMATCH;
        case LineRead::kLine: break;
        }
        const std::string_view text(line, len);
        if (text.empty() || text.find('\0') != std::string_view::npos) return CKSUM_ERR_MISMATCH;
        // The summary ends the list: it totals the lines before it.
        if (text[0] == '#') return fileLineSeen && SummaryMatches(text, totals) ? 0 : CKSUM_ERR_MISMATCH;

        FileLine fields;
        if (!ParseFileLine(text, &fields)) return CKSUM_ERR_MISMATCH;
        path.assign(dir).append("/").append(fields.name);
        // A longer path is refused rather than cut, which could name another file.
        if (path.size() > kChecksumNameMax) return CKSUM_ERR_MISMATCH;
        if (const int rc = CheckFileLine(path.c_str(), fields, buf.get(), &totals); rc != 0) return rc;
        fileLineSeen = true;
    }
}

int VerifyChecksumList(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return CKSUM_ERR_NO_DIRECTORY;
    const std::string listPath = std::string(dir) + "/" + kChecksumListName;
    // Opened without blocking and read only when it is a regular file: a FIFO
    // or a link to a device in its place would stall the caller, who may hold
    // the boot lock.
    UniqueFd fd(open(listPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VLIB_ERR_OPEN;
    const UniqueFile list(fdopen(fd.get(), "r"));
    if (!list) return VLIB_ERR_OPEN;
    fd.release();
    return VerifyChecksumStream(list.get(), dir);
}

int KESTBootVerifyPatch(const char* dir) {
    if (VerifyChecksumList(dir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int ChecksumEntryMake(const char* path, ChecksumEntry* entry, ChecksumOffset choice) {
    struct stat st {};
    if (lstat(path, &st) != 0) return VLIB_ERR_STAT;
    const CrcBuffer buf = CrcBufferMake();
    UniqueFd fd;
    uint32_t crc = 0;
    int64_t cksumSize = 0;
    if (const int rc = CksumExamined(path, st, buf.get(), &fd, &crc, &cksumSize); rc != 0) return rc;
    int64_t offset = -1;
    // Requested as a stored key (size + offset), so the sample takes the same
    // road as a verifier's and moves it inside the file the same way.
    if (choice == ChecksumOffset::kFromContent && cksumSize > 0) offset = cksumSize + crc % cksumSize;
    int64_t sum = 0;
    int64_t size = 0;
    if (const int rc = SampleExamined(path, st, fd.get(), &offset, &sum, &size); rc != 0) return rc;
    // A file that changed while it was read would give a line that never verifies.
    if (size != cksumSize) return CKSUM_ERR_MISMATCH;
    entry->crc = crc;
    entry->size = cksumSize;
    entry->key = size + offset;
    entry->sum = sum;
    return 0;
}

bool ChecksumNameValid(const char* name) {
    if (name == nullptr) return false;
    const std::string_view text(name);
    return !text.empty() && text.size() <= kChecksumNameMax &&
           text.find_first_of(" \t\n\r/") == std::string_view::npos;
}

std::string ChecksumLineFormat(const ChecksumEntry& entry, const char* name) {
    if (!ChecksumNameValid(name)) return {};
    return std::to_string(entry.crc) + " " + std::to_string(entry.size) + " " + name + " " +
           std::to_string(entry.key) + " " + std::to_string(entry.sum) + "\n";
}

void ChecksumTotalsAdd(ChecksumTotals* totals, const ChecksumEntry& entry) {
    // Wraps instead of overflowing; the verifier refuses totals that would.
    const auto add = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    totals->sizes = add(totals->sizes, entry.size);
    totals->keys = add(totals->keys, entry.key);
    totals->sums = add(totals->sums, entry.sum);
}

std::string ChecksumSummaryFormat(const ChecksumTotals& totals) {
    return "# Kestcksum " + std::to_string(totals.sizes) + " " + std::to_string(totals.keys) + " " +
           std::to_string(totals.sums) + "\n";
}

ChecksumListReading ChecksumListExplain(const char* dir) {
    ChecksumListReading reading;
    const std::string listPath = std::string(dir) + "/" + kChecksumListName;
    UniqueFd fd(open(listPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reading.openErrno = fd ? EINVAL : errno;
        return reading;
    }
    const UniqueFile list(fdopen(fd.get(), "r"));
    if (!list) {
        reading.openErrno = errno;
        return reading;
    }
    fd.release();
    reading.opened = true;
    auto add = [&](int line, const std::string& name, const std::string& problem) {
        reading.problems.push_back({line, name, problem});
    };
    const CrcBuffer buf = CrcBufferMake();
    char line[kChecksumLineMax];
    for (int number = 1;; ++number) {
        std::size_t len = 0;
        const LineRead read = ReadListLine(list.get(), line, &len);
        if (read == LineRead::kEnd) break;
        if (read != LineRead::kLine) {
            add(number, "", read == LineRead::kTooLong ? "longer than a list line may be" : "cannot be read");
            break;
        }
        const std::string_view text(line, len);
        if (text.empty()) {
            add(number, "", "blank: the list never verifies");
            continue;
        }
        if (text[0] == '#') break;  // the summary ends the list
        FileLine fields;
        if (!ParseFileLine(text, &fields)) {
            add(number, "", "not \"CRC SIZE NAME KEY SUM\"");
            continue;
        }
        const std::string name(fields.name);
        reading.names.push_back(name);
        const std::string path = std::string(dir) + "/" + name;
        if (lstat(path.c_str(), &st) != 0) {
            add(number, name, strerror(errno));
            continue;
        }
        ChecksumEntry actual;
        if (S_ISREG(st.st_mode)) {
            UniqueFd probe(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
            if (!probe) {
                add(number, name, strerror(errno));
                continue;
            }
        }
        if (ChecksumEntryMake(path.c_str(), &actual, ChecksumOffset::kFromContent) != 0) {
            add(number, name, "cannot be read");
            continue;
        }
        const std::string listedCrc(fields.crc), listedSize(fields.size);
        if (listedCrc != std::to_string(actual.crc) || listedSize != std::to_string(actual.size)) {
            add(number, name, "CRC " + listedCrc + " size " + listedSize + " listed, the file has CRC " +
                                  std::to_string(actual.crc) + " size " + std::to_string(actual.size));
            continue;
        }
        int64_t offset = fields.key, sum = 0, size = 0;
        if (ChecksumSample(path.c_str(), &offset, &sum, &size) != 0) {
            add(number, name, "sample key " + std::to_string(fields.key) + " does not fit the file");
        } else if (sum != fields.sum) {
            add(number, name, "sample sum " + std::to_string(fields.sum) + " listed, the file has " + std::to_string(sum));
        }
    }
    return reading;
}
