// Outputs committed all or nothing, with injected rename and link failures;
// symlinks at output names; the mode of pending outputs.
#include "tests/test_util.h"
#include "tool/common/fileio.h"
#include "tool/handlers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Faults injected into the program's own calls (the tool's library is
// linked into this test binary, so these definitions take the place of the
// C library's): the rename of a temporary output onto a name with this base
// name fails, and so do hard links when asked.
std::string g_fail_rename_to;
bool g_fail_links = false;

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    if (!g_fail_rename_to.empty() && g_fail_rename_to == base_name(to) &&
        strstr(base_name(from), ".tmp-") != nullptr) {
        errno = EPERM;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
    if (g_fail_links) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

namespace {

struct fault_reset {
    ~fault_reset() {
        g_fail_rename_to.clear();
        g_fail_links = false;
    }
};

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = tvn_read_bytes(path);
    return std::string(b.begin(), b.end());
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

struct commit_case {
    const char* name;
    const char* failing; // the output whose rename fails
    bool links;          // hard links work
    bool old_b;          // a file of the user's stands at b
};

void PrintTo(const commit_case& c, std::ostream* os) {
    *os << c.name;
}

class CommitFault : public ::testing::TestWithParam<commit_case> {};

// Three outputs a, b, c over a (always), b (sometimes) and c (always)
// existing: when a rename fails, every name holds what it held before and
// nothing else is left in the directory.
TEST_P(CommitFault, EveryNamePutBack) {
    const commit_case& c = GetParam();
    fault_reset reset;
    tvn_temp_dir dir;
    tvn_write_text(dir.file("a"), "old a\n");
    if (c.old_b)
        tvn_write_text(dir.file("b"), "old b\n");
    tvn_write_text(dir.file("c"), "old c\n");
    std::vector<std::string> before = dir.list();
    {
        tvn_output_set set;
        for (const char* name : {"a", "b", "c"}) {
            FILE* f = tvn_output_create(set, dir.file(name), false);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(tvn_write_exact(f, "new", 3), 0);
        }
        g_fail_rename_to = c.failing;
        g_fail_links = !c.links;
        EXPECT_EQ(tvn_outputs_commit(set), -1);
    }
    EXPECT_EQ(dir.list(), before);
    EXPECT_EQ(text_of(dir.file("a")), "old a\n");
    if (c.old_b) {
        EXPECT_EQ(text_of(dir.file("b")), "old b\n");
    }
    EXPECT_EQ(text_of(dir.file("c")), "old c\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommitFault,
    ::testing::Values(commit_case{"last_fails", "c", true, true},
                      commit_case{"last_fails_new_name_between", "c", true, false},
                      commit_case{"middle_fails", "b", true, true},
                      commit_case{"middle_fails_new_name", "b", true, false},
                      commit_case{"first_fails", "a", true, true},
                      commit_case{"no_hard_links_last_fails", "c", false, true},
                      commit_case{"no_hard_links_middle_fails", "b", false, false}),
    [](const ::testing::TestParamInfo<commit_case>& info) { return std::string(info.param.name); });

TEST(CommitFault, SuccessLeavesOnlyTheOutputsAlsoWithoutHardLinks) {
    for (bool links : {true, false}) {
        fault_reset reset;
        g_fail_links = !links;
        tvn_temp_dir dir;
        tvn_write_text(dir.file("a"), "old a\n");
        tvn_write_text(dir.file("b"), "old b\n");
        tvn_output_set set;
        for (const char* name : {"a", "b", "c"})
            ASSERT_EQ(tvn_write_exact(tvn_output_create(set, dir.file(name), false), "new", 3), 0);
        ASSERT_EQ(tvn_outputs_commit(set), 0);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a", "b", "c"}));
        for (const char* name : {"a", "b", "c"})
            EXPECT_EQ(text_of(dir.file(name)), "new") << name;
    }
}

// rsagen over an existing key set whose last output (the PEM file) cannot
// be renamed: its failure line and code, and the old key set byte for byte.
TEST(CommitFault, RsagenKeepsTheOldKeySet) {
    fault_reset reset;
    tvn_temp_dir dir;
    const std::vector<std::string> args = {"--rsagen", "--keylen", "1024",  "--ned", "k.ned",
                                           "--nex",    "k.nex",    "--nxd", "k.nxd", "--txt",
                                           "k.txt",    "--aes",    "k.aes"};
    ASSERT_EQ(tvn_run(args, dir.path).status, 0);
    std::vector<std::string> before = dir.list();
    ASSERT_EQ(before.size(), 6u);
    std::vector<std::vector<uint8_t>> old;
    for (const std::string& name : before)
        old.push_back(tvn_read_bytes(dir.file(name)));

    std::vector<std::string> storage = {"tvn_encrypt_kvl"};
    for (const std::string& a : args)
        storage.push_back(
            a == "--rsagen" || a == "--keylen" || a[0] == '-' || a == "1024" ? a : dir.file(a));
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    g_fail_rename_to = "k.ned.pem";
    testing::internal::CaptureStdout();
    int rc = tvn_dispatch(static_cast<int>(storage.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 14383);
    EXPECT_EQ(out, "tvn_encrypt_kvl rsagen fail[14383]!\n");
    EXPECT_EQ(dir.list(), before);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(tvn_read_bytes(dir.file(before[i])), old[i]) << before[i];
}

// A public output is private to us until the commit gives it its mode.
TEST(OutputMode, PendingOutputsAre0600) {
    tvn_temp_dir dir;
    mode_t mask = umask(0);
    umask(mask);
    tvn_output_set set;
    ASSERT_NE(tvn_output_create(set, dir.file("public"), false), nullptr);
    ASSERT_EQ(set.outputs.size(), 1u);
    EXPECT_EQ(mode_of(set.outputs[0]->temp_path), 0600u);
    ASSERT_EQ(tvn_outputs_commit(set), 0);
    EXPECT_EQ(mode_of(dir.file("public")), 0666u & ~mask);
}

struct link_case {
    const char* name;
    const char* target; // relative to the directory, or absolute
    bool refused;
};

void PrintTo(const link_case& c, std::ostream* os) {
    *os << c.name;
}

class OutputSymlink : public ::testing::TestWithParam<link_case> {};

TEST_P(OutputSymlink, OnlyALinkToARegularFileIsReplaced) {
    const link_case& c = GetParam();
    tvn_temp_dir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    tvn_write_text(dir.file("target"), "target\n");
    ASSERT_EQ(symlink(c.target, dir.file("link").c_str()), 0);
    tvn_output_set set;
    FILE* f = tvn_output_create(set, dir.file("link"), false);
    if (c.refused) {
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"fifo", "link", "sub", "target"}));
    } else {
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(tvn_write_exact(f, "new", 3), 0);
        ASSERT_EQ(tvn_outputs_commit(set), 0);
        struct stat st;
        ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(text_of(dir.file("link")), "new");
    }
    EXPECT_EQ(text_of(dir.file("target")), "target\n");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OutputSymlink,
    ::testing::Values(link_case{"fifo", "fifo", true}, link_case{"dev_null", "/dev/null", true},
                      link_case{"directory", "sub", true}, link_case{"dangling", "nowhere", true},
                      link_case{"regular_file", "target", false}),
    [](const ::testing::TestParamInfo<link_case>& info) { return std::string(info.param.name); });

// A file whose contents outgrow its stat size (the kernel's own files report
// 0) is refused rather than read short.
TEST(ReadFile, RefusesAFileThatOutgrowsItsSize) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(tvn_read_file("/proc/self/status", out), tvn_read_failed);
    EXPECT_TRUE(out.empty());
}

TEST(ReadFile, PrefixReadsNoMoreThanAsked) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("f"), tvn_pattern(5000, 3));
    std::vector<uint8_t> out;
    int64_t size = 0;
    ASSERT_EQ(tvn_read_file_prefix(dir.file("f"), out, 100, &size), tvn_read_ok);
    EXPECT_EQ(size, 5000);
    std::vector<uint8_t> whole = tvn_pattern(5000, 3);
    EXPECT_EQ(out, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
    ASSERT_EQ(tvn_read_file_prefix(dir.file("f"), out, 8000, &size), tvn_read_ok);
    EXPECT_EQ(out, tvn_pattern(5000, 3));
    EXPECT_EQ(tvn_read_file_prefix(dir.path, out, 100), tvn_read_cannot_open);
}

int throws_bad_alloc(int, char**) {
    throw std::bad_alloc();
}

int succeeds(int, char**) {
    return 0;
}

TEST(RunHandler, AllocationFailureIsTheCommandsFailure) {
    EXPECT_EQ(tvn_run_handler(throws_bad_alloc, 0, nullptr), -1);
    EXPECT_EQ(tvn_run_handler(succeeds, 0, nullptr), 0);
}

} // namespace
