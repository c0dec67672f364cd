// bl3enc, upgsig and binsig never wait on a FIFO given as an input, and
// never replace one that stands at an output name.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct fifo_row {
    const char* name;
    std::vector<std::string> args; // "fifo" names the FIFO
    int code;
};

void PrintTo(const fifo_row& c, std::ostream* os) {
    *os << c.name;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

class ControlBlockFifo : public ::testing::TestWithParam<fifo_row> {};

TEST_P(ControlBlockFifo, FailsWithoutBlocking) {
    const fifo_row& c = GetParam();
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("app.bin"), tvn_pattern(1000, 1));
    tvn_write_bytes(dir.file("f.bin"), tvn_pattern(1024, 2));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::vector<std::string> before = dir.list();
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& name : before)
        if (name != "fifo")
            contents.push_back(tvn_read_bytes(dir.file(name)));

    // A command that opened the FIFO and blocked would exit 124 from timeout.
    std::string line =
        "timeout 20 /bin/bash -c 'exec -a tvn_encrypt_kvl \"$0\" \"$@\"' " + quoted(TVN_PROGRAM);
    for (const auto& a : c.args)
        line += " " + quoted(a);
    tvn_run_result r = tvn_shell(line, dir.path);
    EXPECT_EQ(r.status, c.code & 0xFF) << r.out;
    std::string fail_line =
        "tvn_encrypt_kvl " + c.args.at(0).substr(2) + " fail[" + std::to_string(c.code) + "]!\n";
    ASSERT_GE(r.out.size(), fail_line.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - fail_line.size()), fail_line);
    ASSERT_EQ(dir.list(), before);
    size_t i = 0;
    for (const auto& name : before) {
        if (name != "fifo") {
            EXPECT_EQ(tvn_read_bytes(dir.file(name)), contents[i++]) << name;
        }
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlBlockFifo,
    ::testing::Values(
        fifo_row{"bl3enc_input", {"--bl3enc", "--input", "fifo", "--output", "o"}, 7505},
        fifo_row{"bl3enc_aeskey",
                 {"--bl3enc", "--input", "app.bin", "--aeskey", "fifo", "--output", "o"},
                 7547},
        fifo_row{"bl3enc_output", {"--bl3enc", "--input", "app.bin", "--output", "fifo"}, 7589},
        fifo_row{"upgsig_input", {"--upgsig", "--input", "fifo", "--tvnuserkey", "user.pkg"}, 8063},
        fifo_row{"upgsig_check_input",
                 {"--upgsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--option", "chk"},
                 8063},
        fifo_row{"upgsig_package", {"--upgsig", "--input", "f.bin", "--tvnuserkey", "fifo"}, 7953},
        fifo_row{"binsig_input",
                 {"--binsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
                 7910},
        fifo_row{"binsig_package",
                 {"--binsig", "--input", "app.bin", "--tvnuserkey", "fifo", "--output", "o"},
                 7910},
        fifo_row{"binsig_output",
                 {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output", "fifo"},
                 13440}),
    [](const ::testing::TestParamInfo<fifo_row>& info) { return std::string(info.param.name); });

} // namespace
