// Memory that runs out at any allocation while outputs are created or
// committed: the command fails, every name holds what it held before or the
// whole new output, and no temporary or kept file is left behind.
#include "tests/test_util.h"
#include "tool/common/fileio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Counts down the allocations of the test binary while armed; the one that
// reaches zero fails as memory that cannot be had.
long g_allocations_left = 0;

} // namespace

void* operator new(std::size_t n) {
    if (g_allocations_left > 0 && --g_allocations_left == 0)
        throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Names long enough that no string of them fits the small-string buffer.
const char* const k_names[] = {"first-output-of-the-set", "second-output-of-the-set",
                               "third-output-of-the-set"};

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = tvn_read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Runs `step` with the n-th allocation from now failing; true when that
// allocation happened (the step met the failure, thrown or answered).
template <typename F> bool with_failing_allocation(long n, F step) {
    g_allocations_left = n;
    try {
        step();
    } catch (const std::bad_alloc&) {
    }
    bool reached = g_allocations_left == 0;
    g_allocations_left = 0;
    return reached;
}

TEST(AllocationFault, CreatingOutputsAndWorkFilesLeavesNoFile) {
    for (long n = 1;; ++n) {
        tvn_temp_dir dir;
        bool reached;
        {
            tvn_output_set set;
            tvn_work_file work;
            reached = with_failing_allocation(n, [&] {
                if (tvn_output_create(set, dir.file(k_names[0]), false) != nullptr)
                    tvn_work_file_create(work, dir.file(k_names[1]));
            });
        }
        EXPECT_EQ(dir.list(), std::vector<std::string>{}) << "allocation " << n;
        if (!reached)
            break;
        ASSERT_LT(n, 1000);
    }
}

TEST(AllocationFault, CommitIsStillAllOrNothing) {
    for (long n = 1;; ++n) {
        tvn_temp_dir dir;
        for (const char* name : k_names)
            tvn_write_text(dir.file(name), std::string("old ") + name);
        const std::vector<std::string> before = dir.list();
        int rc = -1;
        bool reached;
        {
            tvn_output_set set;
            for (const char* name : k_names)
                ASSERT_EQ(tvn_write_exact(tvn_output_create(set, dir.file(name), false), "new", 3),
                          0);
            reached = with_failing_allocation(n, [&] { rc = tvn_outputs_commit(set); });
        }
        EXPECT_EQ(dir.list(), before) << "allocation " << n;
        for (const char* name : k_names)
            EXPECT_EQ(text_of(dir.file(name)), rc == 0 ? "new" : std::string("old ") + name)
                << "allocation " << n << ": " << name;
        if (!reached)
            break;
        ASSERT_LT(n, 1000);
    }
}

} // namespace
