#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/system/system.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

class TouchDir : public TempDirTest {};

TEST_F(TouchDir, CreatesAMissingFileEmpty) {
    const std::string path = Path("marker");
    EXPECT_EQ(VLIBCFileTouch(path.c_str()), 0);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(TouchDir, LeavesAnExistingFileAndItsTimesAlone) {
    const std::string path = Path("marker");
    std::ofstream(path) << "kept";
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(VLIBCFileTouch(path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(TouchDir, FailsWhereNoRegularFileCanBeMade) {
    fs::create_directory(Path("dir"));
    fs::create_symlink(Path("target"), Path("dangling"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // must not block either
    for (const char* name : {"dir", "missing/marker", "dangling", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VLIBCFileTouch(Path(name).c_str()), -1);
    }
    EXPECT_FALSE(fs::exists(Path("target")));  // a planted link is not followed
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

// Another process keeps putting its own file with content under the marker's
// name, while markers are touched and removed. The touch may find the name
// free and then lose the race, but it never truncates the file that won.
TEST_F(TouchDir, NeverTruncatesAFileThatAppearsMeanwhile) {
    const std::string path = Path("marker");
    const std::string staged = Path("staged");
    std::atomic<bool> stop{false};
    std::atomic<int> truncated{0};
    std::thread other([&] {
        while (!stop) {
            UniqueFd fd(open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!fd || write(fd.get(), "kept", 4) != 4 || rename(staged.c_str(), path.c_str()) != 0) continue;
            sched_yield();
            struct stat st {};
            if (fstat(fd.get(), &st) == 0 && st.st_size != 4) ++truncated;
            unlink(path.c_str());
        }
    });
    for (int i = 0; i < 20000 && truncated == 0; ++i) {
        VLIBCFileTouch(path.c_str());
        unlink(path.c_str());
    }
    stop = true;
    other.join();
    EXPECT_EQ(truncated, 0);
}

}  // namespace
