#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/errors/errors.h"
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
    for (const char* name : {"dir", "missing/marker", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VLIBCFileTouch(Path(name).c_str()), -1);
    }
    EXPECT_FALSE(fs::exists(Path("target")));  // a planted link is not followed
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

}  // namespace
