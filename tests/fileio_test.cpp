/*
 * Checks that outputs created in a set reach their final names only through the commit, and that
 * secret outputs get tighter permissions and no stdio buffering. Each test creates outputs, writes
 * through the returned streams, then inspects the directory.
 */
#include "tests/test_util.h"
#include "tool/common/fileio.h"

#include <gtest/gtest.h>

#include <stdio_ext.h>
#include <sys/stat.h>

namespace {

// A failed stat gives 0, which no expected mode equals.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(OutputSet, NothingAppearsBeforeTheCommitAndAnUncommittedSetLeavesNothing) {
    tvn_temp_dir dir;
    tvn_write_text(dir.file("kept"), "as it was\n");
    {
        // The inner scope ends the set without a commit, so its destructor has to clean up.
        tvn_output_set set;
        FILE* f = tvn_output_create(set, dir.file("kept"), true);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(tvn_write_exact(f, "new", 3), 0);
        // The old file plus the pending one.
        ASSERT_EQ(dir.list().size(), 2u);
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"kept"});
    std::vector<uint8_t> kept = tvn_read_bytes(dir.file("kept"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "as it was\n");
}

TEST(OutputSet, SecretOutputsAre0600AndUnbufferedPublicOnesFollowTheUmask) {
    tvn_temp_dir dir;
    // The umask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    tvn_output_set set;
    FILE* secret = tvn_output_create(set, dir.file("secret"), true);
    FILE* open = tvn_output_create(set, dir.file("public"), false);
    ASSERT_NE(secret, nullptr);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(tvn_write_exact(secret, "k", 1), 0);
    ASSERT_EQ(tvn_write_exact(open, "p", 1), 0);
    // No key byte waits in a stdio buffer that is freed unwiped.
    EXPECT_LE(__fbufsize(secret), 1u);
    EXPECT_EQ(__fpending(secret), 0u);
    EXPECT_GT(__fbufsize(open), 1u);
    ASSERT_EQ(tvn_outputs_commit(set), 0);
    EXPECT_EQ(mode_of(dir.file("secret")), 0600u);
    EXPECT_EQ(mode_of(dir.file("public")), 0666u & ~mask);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"public", "secret"}));
}

} // namespace
