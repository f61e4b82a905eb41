/*
 * Checks that the lock table's fork handler empties the table in a child. The parent fills slot 1
 * with an open stream, a hold count and a mode, then forks. The child finds the slot zeroed and
 * the descriptor closed, while the parent's slot stays until VLIBCFileLockTableDrop clears it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "lib/file/file.h"

namespace {

TEST(LockTable, ForkedChildDropsTheParentsHolds) {
    ASSERT_EQ(VLIBCFileLockTableForkHandlerRegister(), 0);
    ASSERT_EQ(VLIBCFileLockTableForkHandlerRegister(), 0) << "registering twice is harmless";

    LockFileEntry* table = VLIBCFileLockTableGet();
    FILE* held = fopen("/dev/null", "r");
    ASSERT_NE(held, nullptr);
    const int fd = fileno(held);
    table[1].stream = held;
    table[1].hold_count = 2;
    table[1].mode = 2;  // LOCK_EX

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const LockFileEntry& entry = VLIBCFileLockTableGet()[1];
        const bool dropped = entry.stream == nullptr && entry.hold_count == 0 && entry.mode == 0;
        // F_GETFD fails with -1 only on a descriptor that is not open, so this shows the child
        // closed the stream rather than only forgetting it.
        const bool closed = fcntl(fd, F_GETFD) == -1;
        _exit(dropped && closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(table[1].stream, held) << "the parent keeps its hold";
    EXPECT_EQ(table[1].hold_count, 2);
    VLIBCFileLockTableDrop();
    EXPECT_EQ(table[1].stream, nullptr);
    EXPECT_EQ(table[1].hold_count, 0);
}

}  // namespace
