// Outputs closed ahead of the commit: more outputs than open files.
#include "tests/test_util.h"
#include "tool/common/fileio.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>

namespace {

// Drives an output set through early closing: outputs are created, written and closed while the
// set is still pending, and commit or destruction settles them all together. The first test
// commits 300 outputs under a small descriptor limit; the second drops the set uncommitted and
// expects the directory as it was.
TEST(OutputClose, ManyMoreOutputsThanOpenFiles) {
    tvn_temp_dir dir;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit drops, so it can be raised again without privilege; 300 outputs cannot
    // all stay open under 64 descriptors.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int committed = -1;
    {
        tvn_output_set set;
        for (int i = 0; i < 300; ++i) {
            FILE* f = tvn_output_create(set, dir.file("out." + std::to_string(i)), false);
            ASSERT_NE(f, nullptr) << i;
            std::string text = std::to_string(i);
            ASSERT_EQ(tvn_write_exact(f, text.data(), text.size()), 0);
            ASSERT_EQ(tvn_output_close(set, f), 0);
        }
        EXPECT_FALSE(tvn_file_exists(dir.file("out.0")));
        committed = tvn_outputs_commit(set);
    }
    // Restored before committed is checked, because a failed ASSERT returns from the test at once.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(committed, 0);
    EXPECT_EQ(dir.list().size(), 300u);
    std::vector<uint8_t> last = tvn_read_bytes(dir.file("out.299"));
    EXPECT_EQ(std::string(last.begin(), last.end()), "299");
}

TEST(OutputClose, AnUncommittedSetRemovesClosedOutputsToo) {
    tvn_temp_dir dir;
    tvn_write_text(dir.file("a"), "as it was");
    {
        tvn_output_set set;
        FILE* a = tvn_output_create(set, dir.file("a"), true);
        FILE* b = tvn_output_create(set, dir.file("b"), false);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(tvn_write_exact(a, "new", 3), 0);
        ASSERT_EQ(tvn_output_close(set, a), 0);
        EXPECT_EQ(tvn_output_close(set, a), -1); // closed already
        EXPECT_EQ(tvn_output_close(set, nullptr), -1);
        // The old a plus two pending files, one of them already closed.
        EXPECT_EQ(dir.list().size(), 3u);
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a"});
    std::vector<uint8_t> a = tvn_read_bytes(dir.file("a"));
    EXPECT_EQ(std::string(a.begin(), a.end()), "as it was");
}

} // namespace
