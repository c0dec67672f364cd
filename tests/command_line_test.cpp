#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const struct option k_table[] = {
    {"input", required_argument, nullptr, '0'},
    {"ned", required_argument, nullptr, '1'},
    {"nex", required_argument, nullptr, '2'},
    {"output", required_argument, nullptr, '3'},
    {nullptr, 0, nullptr, 0},
};

struct parse_case {
    const char* name;
    std::vector<const char*> args; // behind the program name
    int result;
    const char* input; // slot 0 afterwards
    bool reported;     // the library wrote to standard error
};

void PrintTo(const parse_case& c, std::ostream* os) {
    *os << c.name;
}

class ParseOptions : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseOptions, MissingValueFailsTheRestIsIgnored) {
    const parse_case& c = GetParam();
    std::vector<std::string> storage = {"tvn_encrypt_kvl"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const char* slots[4] = {};
    optind = 0;
    testing::internal::CaptureStderr();
    int rc = tvn_parse_options(static_cast<int>(storage.size()), argv.data(), k_table, slots);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(slots[0] == nullptr ? std::string("(null)") : std::string(slots[0]),
              c.input == nullptr ? std::string("(null)") : std::string(c.input));
    EXPECT_EQ(!err.empty(), c.reported) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptions,
    ::testing::Values(
        parse_case{"plain", {"--input", "a", "--output=b"}, 0, "a", false},
        parse_case{"repeated_keeps_last", {"--input", "a", "--input", "b"}, 0, "b", false},
        parse_case{"prefix", {"--in", "a"}, 0, "a", false},
        parse_case{"missing_value_last", {"--input", "a", "--output"}, -1, "a", true},
        parse_case{"missing_value_by_prefix", {"--input", "a", "--out"}, -1, "a", true},
        parse_case{"only_option_missing", {"--input"}, -1, nullptr, true},
        parse_case{"option_takes_the_next_option", {"--output", "--input"}, 0, nullptr, false},
        parse_case{"empty_value_with_equals", {"--input="}, 0, "", false},
        parse_case{"unknown_ignored", {"--nosuch", "--input", "a"}, 0, "a", true},
        parse_case{"unknown_last_ignored", {"--input", "a", "--nosuch"}, 0, "a", true},
        parse_case{"ambiguous_ignored", {"--n", "x", "--input", "a"}, 0, "a", true},
        parse_case{"ambiguous_last_ignored", {"--input", "a", "--n"}, 0, "a", true},
        parse_case{"short_option_last_ignored", {"--input", "a", "-0"}, 0, "a", true},
        parse_case{"plain_words_passed_over", {"word", "--input", "a", "other"}, 0, "a", false}),
    [](const ::testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// A missing value fails the command before it touches anything, after the
// library's own report on standard error.
TEST(ParseOptions, CommandsFailOnAMissingValue) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(1000, 1));
    const std::vector<std::vector<std::string>> cases = {
        {"--bl2sig", "--input", "bl2.bin", "--tvnuserkey"},
        {"--bl2sig", "--input", "bl2.bin", "--output", "o.bin", "--skipsector"},
        {"--bl2sig3", "--input", "bl2.bin", "--output"},
        {"--rsagen", "--keylen", "1024", "--ned"},
        {"--rsagen", "--keylen"},
        {"--rsacheck", "--rsakey"},
        {"--keysig", "--rkey1", "a", "--ukey1", "b", "--skey", "a", "--output"},
        {"--keybnd", "--ukey", "a", "--rootkeymax"},
        {"--bl30enc", "--input", "bl2.bin", "--aeskey"},
        // The commands built since, each with enough arguments to pass its
        // count check (a repeated option keeps its last value); upgsig,
        // which prints its own fail line first, has its case in its tests.
        {"--keysig3", "--rkey1", "a", "--ukey1", "b", "--skey", "a", "--output"},
        {"--keybnd3", "--ukey", "a", "--rootkeymax"},
        {"--bl2enc3", "--input", "bl2.bin", "--output"},
        {"--bl40enc", "--input", "bl2.bin", "--output"},
        {"--bl30sig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--bl40sig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--bl3sig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--bl3sig3", "--input", "bl2.bin", "--input", "bl2.bin", "--type"},
        {"--bl3enc", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--binsig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--imgsig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--bootmk", "--bl2", "bl2.bin", "--bl2", "bl2.bin", "--output"},
        {"--bootmk3", "--bl2", "bl2.bin", "--bl2", "bl2.bin", "--output"},
        {"--bootsig", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--bootsig3", "--input", "bl2.bin", "--input", "bl2.bin", "--output"},
        {"--efsgen", "--tvnuserkey", "bl2.bin", "--output"},
        {"--efsgen3", "--tvnuserkey", "bl2.bin", "--output"},
        {"--efsproc", "--input", "bl2.bin", "--output"},
        {"--mkpsd", "--password", "x", "--output"},
        {"--mkcusid", "--customerid", "x", "--output"},
        {"--bin2hex", "--input", "bl2.bin", "--output"},
        {"--mksd", "--input", "bl2.bin", "--output"},
        {"--sigchk", "--efuse", "bl2.bin", "--uboot"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        tvn_expect_refusal(dir, args, -1, "");
        tvn_run_result r = tvn_run(args, dir.path);
        EXPECT_NE(r.err.find("requires an argument"), std::string::npos) << r.err;
    }
}

// An ambiguous prefix stays a report on standard error: rsagen's "--n" fits
// ned, nex and nxd, and the run goes on with the default names.
TEST(ParseOptions, AmbiguousPrefixStillIgnored) {
    tvn_temp_dir dir;
    tvn_run_result r =
        tvn_run({"--rsagen", "--keylen", "1024", "--n", "x", "--ned", "k.ned", "--nex", "k.nex",
                 "--nxd", "k.nxd", "--txt", "k.txt", "--aes", "k.aes"},
                dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("ambiguous"), std::string::npos) << r.err;
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"k.aes", "k.ned", "k.ned.pem", "k.nex", "k.nxd", "k.txt"}));
}

} // namespace

namespace {

struct number_case {
    const char* text;
    uint64_t dec;
    uint64_t hex;
};

TEST(LeadingNumbers, ReadAsTheCLibraryReadsThem) {
    const number_case cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"zz", 0, 0},
        {"2048", 2048, 0x2048},
        {"2048x", 2048, 0x2048},
        {" \t2048", 2048, 0x2048},
        {"+12", 12, 0x12},
        {"0x10001", 0, 0x10001},
        {"10001h", 10001, 0x10001},
        {"1374B", 1374, 0x1374B},
        {"0x", 0, 0},
        {"-1", UINT64_MAX, UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX, UINT64_MAX},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        EXPECT_EQ(tvn_leading_dec(c.text), c.dec);
        EXPECT_EQ(tvn_leading_hex(c.text), c.hex);
    }
}

} // namespace
