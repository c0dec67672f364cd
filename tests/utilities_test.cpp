// mksd and vqrproc.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

namespace {

// Two runs on one input are compared, since a single image could not show that the leading 512
// bytes vary. The rest must be the input unchanged: 512 + 1000 = 1512 bytes.
TEST(MkSd, RandomSectorThenTheInput) {
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(1000, 3);
    tvn_write_bytes(dir.file("u-boot.bin"), input);
    std::vector<std::vector<uint8_t>> images;
    for (const char* name : {"a.sd", "b.sd"}) {
        tvn_run_result r = tvn_run({"--mksd", "--input", "u-boot.bin", "--output", name}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        images.push_back(tvn_read_bytes(dir.file(name)));
        ASSERT_EQ(images.back().size(), 1512u);
        EXPECT_EQ(tvn_slice(images.back(), 512, 1000), input);
    }
    EXPECT_NE(tvn_slice(images[0], 0, 512), tvn_slice(images[1], 0, 512));
    // Guards against a first sector left blank, which the comparison of the two images alone would
    // accept if the other one were filled.
    EXPECT_NE(tvn_slice(images[0], 0, 512), std::vector<uint8_t>(512, 0));
}

TEST(MkSd, EmptyInputAndAnExistingOutput) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("empty.bin"), {});
    // The old text must be replaced, not kept or extended: an empty input gives exactly the
    // 512-byte sector.
    tvn_write_text(dir.file("out.sd"), "earlier output");
    tvn_run_result r = tvn_run({"--mksd", "--input", "empty.bin", "--output", "out.sd"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("out.sd")).size(), 512u);
    // The listing also proves that no temporary file stays behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"empty.bin", "out.sd"}));
}

using refusal_case = tvn_refusal_case;

class UtilityRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(UtilityRefusal, WritesNothing) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), tvn_pattern(100, 1));
    // An output that already exists lets the cases show that a refused run leaves earlier content
    // alone.
    tvn_write_text(dir.file("out.sd"), "earlier output");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// The mksd cases expect -1 and no text, whether the fault lies in the options or the files. The
// vqrproc cases expect 16543 whatever follows the command word, even for a missing value, where
// mksd gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtilityRefusal,
    ::testing::Values(
        refusal_case{
            "MkSdMissingInput", {"--mksd", "--input", "nosuch", "--output", "new.sd"}, -1, ""},
        refusal_case{"MkSdMissingInputExistingOutput",
                     {"--mksd", "--input", "nosuch", "--output", "out.sd"},
                     -1,
                     ""},
        refusal_case{"MkSdNoInput", {"--mksd", "--output", "out.sd"}, -1, ""},
        refusal_case{"MkSdNoOutput", {"--mksd", "--input", "in.bin"}, -1, ""},
        refusal_case{
            "MkSdInputIsADirectory", {"--mksd", "--input", ".", "--output", "out.sd"}, -1, ""},
        refusal_case{
            "MkSdOutputIsTheInput", {"--mksd", "--input", "in.bin", "--output", "in.bin"}, -1, ""},
        refusal_case{"MkSdOutputCannotBeCreated",
                     {"--mksd", "--input", "in.bin", "--output", "nodir/out.sd"},
                     -1,
                     ""},
        refusal_case{"MkSdMissingValue", {"--mksd", "--input", "in.bin", "--output"}, -1, ""},
        refusal_case{"VqrProc", {"--vqrproc"}, 16543, ""},
        refusal_case{"VqrProcMissingValue", {"--vqrproc", "--input"}, 16543, ""},
        refusal_case{"VqrProcWithInput", {"--vqrproc", "--input", "in.bin"}, 16543, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
