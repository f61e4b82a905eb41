/*
 * Tests the per-thread last-error record and VLIBCErrorLogSet. A later success does not clear an
 * earlier failure, and each new thread starts with an empty record. The log call creates its file
 * or appends after the last byte, and its own failures are stored in the record.
 */
#include "lib/errors/errors.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The record's file field reads back this tag, as the first test expects.
KEST_LOG_TAG("errors_test");

namespace {


class TempDir : public TempDirTest {};

TEST(LastErrorRecord, SuccessKeepsTheEarlierFailure) {
    VLIB_ERR_SET(VLIB_ERR_OPEN);
    // VLIB_ERR_SET stores the line it is written on, which is the line above.
    const int line = __LINE__ - 1;
    ASSERT_EQ(VLIBCErrorLogSet("/dev/null", "fine"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    EXPECT_STREQ(VLIBCErrFileGet(), "errors_test");
    EXPECT_EQ(VLIBCErrLineGet(), line);
}

TEST(LastErrorRecord, IsPerThread) {
    VLIB_ERR_SET(VLIB_ERR_WRITE);
    std::thread([] {
        EXPECT_EQ(VLIBCErrGet(), 0);
        EXPECT_EQ(VLIBCErrFileGet(), nullptr);
        VLIB_ERR_SET(VLIB_ERR_FORK);
    }).join();
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_WRITE);
}

TEST_F(TempDir, LogSetCreatesThenAppendsAfterTheLastByte) {
    const std::string path = dir_ + "/log";
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "first"), 0);
    EXPECT_EQ(ReadAll(path), "first\n");
    std::ofstream(path, std::ios::app) << "no newline";
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "ends\n"), 0);
    // Each message gets a newline added even when it already ends in one, and nothing is put
    // before it when the file lacks a final newline.
    EXPECT_EQ(ReadAll(path), "first\nno newlineends\n\n");
}

TEST_F(TempDir, LogSetFailuresSetTheRecord) {
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCErrorLogSet((dir_ + "/missing/log").c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
}

}  // namespace
