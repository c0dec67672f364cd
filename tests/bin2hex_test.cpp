// bin2hex: units, blocks and the files they make.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace {

// The bytes go into a string so that a failed comparison shows readable lines instead of a vector
// of numbers.
std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = tvn_read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Bytes 0x00, 0x01, ... so that a line shows which bytes it holds.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> b(n);
    // Values would wrap after 256 bytes; the inputs built here have at most 16, so a byte's value
    // is also its offset.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

struct dump_case {
    const char* name;
    size_t input_size;
    // Appended behind the fixed --input and --output arguments, so an empty list runs the command
    // with its defaults.
    std::vector<std::string> options;
    // The index is the number in the file name; an empty list means that no output file may
    // appear.
    std::vector<std::string> files; // contents of out.0, out.1, ...
};

// gtest finds this by argument-dependent lookup and names the case in its messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const dump_case& c, std::ostream* os) {
    *os << c.name;
}

class Bin2Hex : public ::testing::TestWithParam<dump_case> {};

TEST_P(Bin2Hex, WritesTheFiles) {
    const dump_case& c = GetParam();
    if (tvn_release_010)
        GTEST_SKIP() << "0.10 has no units, blocks or numbered files";
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), counting(c.input_size));
    std::vector<std::string> args = {"--bin2hex", "--input", "in.bin", "--output", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    tvn_run_result r = tvn_run(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The input heads the list because the directory must hold exactly it and the numbered files
    // afterwards: a missing output, a leftover or a lost input fails alike.
    std::vector<std::string> expected_names = {"in.bin"};
    for (size_t i = 0; i < c.files.size(); ++i) {
        std::string name = "out." + std::to_string(i);
        expected_names.push_back(name);
        EXPECT_EQ(text_of(dir.file(name)), c.files[i]) << name;
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(dir.list(), expected_names);
}

// A unit is printed highest offset first, so bytes 00 to 03 read 03020100. Input is zero-filled to
// a whole unit: 10 bytes in units of 4 become 12, ending in 00000908. Block i starts at i times
// the block size whatever the unit: with units of 4 and blocks of 6, block 0 prints bytes 0 to 7,
// block 1 bytes 6 to 13, and block 2 starts at 12. That block has 4 of its 6 bytes, and a short
// last block ends in an empty line; without --bsize there is none. The suffix in 4k has no weight:
// the block is 4 bytes, not 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bin2Hex,
    ::testing::Values(
        dump_case{"BytePerLine", 10, {}, {"00\n01\n02\n03\n04\n05\n06\n07\n08\n09\n"}},
        dump_case{
            "FourByteUnitsRoundedUp", 10, {"--usize", "4"}, {"03020100\n07060504\n00000908\n"}},
        dump_case{"FourByteBlocks",
                  10,
                  {"--bsize", "4"},
                  {"00\n01\n02\n03\n", "04\n05\n06\n07\n", "08\n09\n\n"}},
        // Units reach into the next block, which shows them again.
        dump_case{"UnitsAcrossBlocks",
                  16,
                  {"--usize", "4", "--bsize", "6"},
                  {"03020100\n07060504\n", "09080706\n0d0c0b0a\n", "0f0e0d0c\n\n"}},
        // Any unit size rounds up to a whole unit.
        dump_case{"ThreeByteUnits", 4, {"--usize", "3"}, {"020100\n000003\n"}},
        dump_case{"ElevenBytesInThreeByteUnits",
                  11,
                  {"--usize", "3"},
                  {"020100\n050403\n080706\n000a09\n"}},
        // Leading decimal numbers, as the other commands read theirs.
        dump_case{"LeadingDecimals",
                  8,
                  {"--usize", "2x", "--bsize", "4k"},
                  {"0100\n0302\n", "0504\n0706\n"}},
        dump_case{"BlockLargerThanTheData", 3, {"--bsize", "100"}, {"00\n01\n02\n\n"}},
        dump_case{"EmptyInputWritesNoFile", 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bin2HexMany, SixteenByteBlocksOf64KiB) {
    if (tvn_release_010)
        GTEST_SKIP() << "0.10 has no units, blocks or numbered files";
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(65536, 7);
    tvn_write_bytes(dir.file("in.bin"), input);
    tvn_run_result r =
        tvn_run({"--bin2hex", "--input", "in.bin", "--output", "out", "--bsize", "16"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // 65536 / 16 = 4096 numbered files, and in.bin makes 4097 entries.
    EXPECT_EQ(dir.list().size(), 4097u);
    // The first block, one from the middle and the last, whose bytes 65520 to 65535 end the input.
    for (size_t i : {size_t{0}, size_t{1234}, size_t{4095}}) {
        std::string expected;
        // Two hex digits, the newline and the terminator fill the four bytes exactly.
        char item[4];
        for (size_t k = 0; k < 16; ++k) {
            snprintf(item, sizeof item, "%02x\n", input[i * 16 + k]);
            expected += item;
        }
        EXPECT_EQ(text_of(dir.file("out." + std::to_string(i))), expected) << i;
    }
    // The input is an exact multiple of the block size, so no empty block may follow number 4095.
    EXPECT_FALSE(tvn_file_exists(dir.file("out.4096")));
}

using refusal_case = tvn_refusal_case;

class Bin2HexRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Bin2HexRefusal, WritesNoFile) {
    const refusal_case& rc = GetParam();
    // 0.10 knows no --usize or --bsize and writes one file at the output name.
    const bool route_010 = std::find(rc.args.begin(), rc.args.end(), "--usize") == rc.args.end() &&
                           std::find(rc.args.begin(), rc.args.end(), "--bsize") == rc.args.end() &&
                           std::string(rc.name) != "OutputIsTheInput";
    if (tvn_release_010 && !route_010)
        GTEST_SKIP() << "a refusal of the numbered files of 0.12";
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), counting(10));
    // Output x gives its first block this name, so the case that reads x.0 would write over its
    // own input.
    tvn_write_bytes(dir.file("x.0"), counting(10));
    // Lies where the second block of output out would go, with contents that differ from what a
    // dump would write.
    tvn_write_text(dir.file("out.1"), "earlier output");
    // A regular file cannot be renamed over a directory, so with output dir and blocks of 4 the
    // second of three files fails after the first was prepared.
    ASSERT_EQ(mkdir(dir.file("dir.1").c_str(), 0700), 0);
    tvn_write_bytes(dir.file("dir.1/keep"), {1});
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// Puts the command in front, so that the table lists just the arguments that differ.
std::vector<std::string> b2h(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--bin2hex"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The two large units sit at different edges. 2147483648 is 2^31, the size that ten bytes would
// round up to. 4294967300 is 2^32 + 4, which cut to 32 bits would pass for a valid unit of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bin2HexRefusal,
    ::testing::Values(
        refusal_case{"NoInput", b2h({"--output", "out"}), 4890, ""},
        refusal_case{"MissingInput", b2h({"--input", "nosuch", "--output", "out"}), 4890, ""},
        refusal_case{"InputIsADirectory", b2h({"--input", ".", "--output", "out"}), 4890, ""},
        refusal_case{"NoOutput", b2h({"--input", "in.bin"}), 4890, ""},
        refusal_case{"UnitZero", b2h({"--input", "in.bin", "--output", "out", "--usize", "0"}),
                     4890, ""},
        refusal_case{"UnitNegative", b2h({"--input", "in.bin", "--output", "out", "--usize", "-4"}),
                     4890, ""},
        refusal_case{"UnitNotANumber",
                     b2h({"--input", "in.bin", "--output", "out", "--usize", "four"}), 4890, ""},
        refusal_case{"BlockNegative",
                     b2h({"--input", "in.bin", "--output", "out", "--bsize", "-4"}), 4890, ""},
        refusal_case{"MissingValue", b2h({"--input", "in.bin", "--output", "out", "--usize"}), -1,
                     ""},
        refusal_case{"BlockZero", b2h({"--input", "in.bin", "--output", "out", "--bsize", "0"}),
                     4890, ""},
        // Rounded up, ten bytes would become 2 GiB.
        refusal_case{"RoundedPastTheLimit",
                     b2h({"--input", "in.bin", "--output", "out", "--usize", "2147483648"}), 4890,
                     ""},
        refusal_case{"UnitPast32Bits",
                     b2h({"--input", "in.bin", "--output", "out", "--usize", "4294967300"}), 4890,
                     ""},
        refusal_case{"OutputCannotBeCreated", b2h({"--input", "in.bin", "--output", "nodir/out"}),
                     4890, ""},
        // The second file's name is a directory: the first does not appear either.
        refusal_case{"SecondFileCannotBeRenamed",
                     b2h({"--input", "in.bin", "--output", "dir", "--bsize", "4"}), 4890, ""},
        refusal_case{"OutputIsTheInput", b2h({"--input", "x.0", "--output", "x"}), 4890, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A rounded length inside the input limit whose buffer cannot be had.
TEST(Bin2HexMemory, NoBufferFailsWith4890) {
    if (tvn_release_010)
        GTEST_SKIP() << "0.10 has no --usize";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
#else
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), counting(10));
    // The shell counts this limit in KiB, so about 1 GB of address space is left. Ten bytes round
    // up to 1500000000, which is below 2^31 and passes the length check, but the buffer does not
    // fit. With exec the program takes the shell's place and its status comes back directly.
    tvn_run_result r = tvn_shell(std::string("ulimit -v 1000000; exec ") + TVN_PROGRAM +
                                     " --bin2hex --input in.bin --output out --usize 1500000000",
                                 dir.path);
    // A process hands back just the low eight bits of its exit status: 4890 is 0x131A, so 0x1A, or
    // 26, arrives.
    EXPECT_EQ(r.status, 4890 & 0xFF);
    EXPECT_EQ(r.out, std::string(TVN_PROGRAM) + " bin2hex fail[4890]!\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.bin"}));
#endif
}

} // namespace
