// bl30sig and bl40sig: the signed key matrix and the stage's signed image,
// keyed and unkeyed, byte for byte; the in-memory worker; the refusals.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "min_rsa/min_rsa.h"
#include "tool/release.h"
#include "tool/stages/bl2_sig.h"
#include "tool/stages/bl30_bl40_sig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <unistd.h>

namespace {

// The key matrix image starts at file offset 16 and runs for 2248 bytes, so the stage's own image
// starts at 16 + 2248 = 2264.
constexpr size_t k_image = 2264;   // keyed: the stage's signed image
// From a keyed image at 2264 the payload is 4096 - 2264 = 1832 bytes away. From an unkeyed image
// at 16 it is 4080 bytes away. Both distances appear below as the header field at offset 52.
constexpr size_t k_payload = 4096; // in both forms

// Gives exactly n bytes: a shorter input is followed by zeros and a longer one is cut. The min
// keeps the copy inside p, so 1000 bytes with n = 1024 end in 24 zeros.
std::vector<uint8_t> padded(const std::vector<uint8_t>& input, size_t n) {
    std::vector<uint8_t> p(n, 0);
    std::copy(input.begin(), input.begin() + std::min(input.size(), n), p.begin());
    return p;
}

// Takes the payload already padded to whole sectors, since n is read from its size. The ASSERT
// macros here return from this helper alone, so a calling test carries on after a fatal failure.
void expect_keyed_file(const std::vector<uint8_t>& file, const tvn_key_chain& c, uint32_t user_bits,
                       const std::vector<uint8_t>& payload, const std::string& dir) {
    // A signature is as long as its modulus: 128, 256 or 512 bytes for 1024, 2048 or 4096 bits.
    const uint32_t sig_length = user_bits / 8;
    const uint32_t n = static_cast<uint32_t>(payload.size());
    ASSERT_EQ(file.size(), k_payload + n);
    std::vector<uint8_t> matrix = tvn_read_bytes(c.matrix);
    EXPECT_EQ(tvn_slice(file, 16, 2248), tvn_slice(matrix, 16, 2248));
    // The 16 bytes ahead of the matrix image are not compared with the matrix file. The test asks
    // just that they are not all zero.
    EXPECT_NE(tvn_slice(file, 0, 16), std::vector<uint8_t>(16, 0));

    EXPECT_EQ(0, memcmp(file.data() + k_image, "@TVN", 4));
    // The total runs from the image header to the end of the payload. An input of 1000 bytes has n
    // = 1024, which gives 1832 + 1024 = 2856.
    EXPECT_EQ(tvn_le32(file, k_image + 4), 1832 + n);
    EXPECT_EQ(file[k_image + 8], 64);
    EXPECT_EQ(file[k_image + 9], 0);
    EXPECT_EQ(file[k_image + 10], 1);
    EXPECT_EQ(file[k_image + 11], 1);
    EXPECT_EQ(tvn_le32(file, k_image + 16), 1u);
    EXPECT_EQ(tvn_le32(file, k_image + 20), 64u);
    EXPECT_EQ(tvn_le32(file, k_image + 24), 512u);
    // The signature starts 64 bytes into the image, so this field points just past it. Together
    // with the field at 44 it adds up to the total at offset 4.
    EXPECT_EQ(tvn_le32(file, k_image + 28), 64 + sig_length);
    // The expected codes are 1, 2 and 3 for 1024, 2048 and 4096 bits. Dividing 4096 by 1024 would
    // give 4, hence the special case.
    EXPECT_EQ(tvn_le32(file, k_image + 32), user_bits == 4096 ? 3u : user_bits / 1024);
    // 576 is the 64-byte header plus a 512-byte signature slot. It leads to file offset 2264 + 576
    // = 2840, where "@KEY" is expected below. The next field, 1256, is the distance from there to
    // the payload, 1832 - 576.
    EXPECT_EQ(tvn_le32(file, k_image + 36), 576u);
    EXPECT_EQ(tvn_le32(file, k_image + 40), 1256u);
    // For a 2048-bit key and n = 1024 this is 2856 - 64 - 256 = 2536 bytes.
    EXPECT_EQ(tvn_le32(file, k_image + 44), 1832 + n - 64 - sig_length);
    EXPECT_EQ(tvn_le32(file, k_image + 52), 1832u);
    EXPECT_EQ(tvn_le32(file, k_image + 56), n);
    // The signature slot has a fixed 512 bytes, from 2328 to 2840, and a shorter signature leaves
    // zeros behind it. With 4096 bits the slot is full and the loop does not run.
    for (size_t i = 2328 + sig_length; i < 2840; ++i)
        ASSERT_EQ(file[i], 0) << i;

    EXPECT_EQ(0, memcmp(file.data() + 2840, "@KEY", 4));
    // This offset counts from the image header, not from the key record: 576 + 88 = 664, and 2264
    // + 664 = 2928, where the verifier key is read next.
    EXPECT_EQ(tvn_le16(file, 2840 + 24), 664);
    EXPECT_EQ(tvn_slice(file, 2928, 1036), tvn_python_verifier_key(c.user, dir));
    EXPECT_EQ(tvn_slice(file, k_payload, n), payload);
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(file, 2328, sig_length),
                                   tvn_image_signed_bytes(file, k_image), dir));
    // The image's own verifier key checks its signature where it lies.
    std::vector<uint8_t> covered = tvn_image_signed_bytes(file, k_image);
    // rsa_verify takes the digest and not the message, so the covered bytes are hashed here first.
    // The workspace is 3 * 128 words of 32 bits, room for three numbers of 4096 bits.
    std::vector<uint8_t> digest = tvn_sha256(covered.data(), covered.size());
    std::vector<uint32_t> workspace(3 * 128);
    EXPECT_EQ(rsa_verify(file.data() + 2928, file.data() + 2328, digest.data(), workspace.data()),
              1);
    // The root key may differ in size from the user key, so its signature length comes from the
    // matrix image itself. The field at 28 holds 64 plus that length, and the signature starts at
    // 16 + 64 = 80.
    uint32_t root_sig = tvn_le32(file, 16 + 28) - 64;
    EXPECT_TRUE(tvn_openssl_verify(c.root_pub_pem, tvn_slice(file, 80, root_sig),
                                   tvn_image_signed_bytes(file, 16), dir));
}

struct keyed_case {
    const char* word;
    uint32_t user_bits;
    size_t input_size;
    bool package; // else userkey with keymax
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const keyed_case& c, std::ostream* os) {
    *os << c.word << " " << c.user_bits << " " << c.input_size;
}

class Bl30Bl40SigKeyed : public ::testing::TestWithParam<keyed_case> {};

TEST_P(Bl30Bl40SigKeyed, SignedKeyMatrixThenSignedStage) {
    const keyed_case& kc = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 2048, kc.user_bits);
    std::vector<uint8_t> input = tvn_pattern(kc.input_size, 21);
    tvn_write_bytes(dir.file("stage.bin"), input);
    // The values x, y and z name no file in the key chain's directory. The run must still return 0
    // and print nothing.
    std::vector<std::string> args = {kc.word,   "--input", "stage.bin", "--aeskey", "x",
                                     "--efuse", "y",       "--level",   "z"};
    // Both branches hand over the same user key and key matrix, once packed together and once as
    // separate files, so one set of expectations serves both.
    if (kc.package) {
        args.insert(args.end(), {"--tvnuserkey", "user.pkg"});
    } else {
        args.insert(args.end(), {"--userkey", "user.ned", "--keymax", "keymax.bin"});
    }
    tvn_run_result r = tvn_run(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Rounds up to whole 512-byte sectors: 1000 becomes 1024, a multiple of 512 stays as it is,
    // and 0 stays 0, which leaves a file of 4096 bytes with no payload.
    size_t n = (kc.input_size + 511) / 512 * 512;
    // No --output is given, so the result goes next to the input with ".encrypt" added. The
    // unkeyed test below finds its result under ".pkg" instead.
    expect_keyed_file(tvn_read_bytes(dir.file("stage.bin.encrypt")), c, kc.user_bits,
                      padded(input, n), dir.path);
}

// The cases mix both command words, the three key sizes and both ways of giving the keys. They
// also cover the ends of the payload range: the largest size accepted and an empty input.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl30Bl40SigKeyed,
    ::testing::Values(keyed_case{"--bl30sig", 2048, 1000, true},
                      keyed_case{"--bl40sig", 2048, 1000, false},
                      keyed_case{"--bl30sig", 1024, 1000, false},
                      keyed_case{"--bl40sig", 4096, 1000, true},
                      keyed_case{"--bl30sig", 2048, tvn_bl30_bl40_max_payload, true},
                      keyed_case{"--bl40sig", 1024, 0, true}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the leading
        // "--" is skipped. The first case becomes "bl30sig_2048_1000_pkg".
        return std::string(info.param.word + 2) + "_" + std::to_string(info.param.user_bits) + "_" +
               std::to_string(info.param.input_size) + (info.param.package ? "_pkg" : "_kmx");
    });

TEST(Bl30Bl40Sig, UnkeyedWithSectorSkip) {
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(1000, 3);
    tvn_write_bytes(dir.file("bl30.bin"), input);
    // A user key without a key matrix signs unkeyed.
    const tvn_fixture_key& user = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(user.ned, dir.file("user.ned"));
    tvn_run_result r =
        tvn_run({"--bl30sig", "--input", "bl30.bin", "--userkey", "user.ned", "--skipsector", "2"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> file = tvn_read_bytes(dir.file("bl30.bin.pkg"));
    ASSERT_EQ(file.size(), 5120u);
    // With no key matrix in front, the image header moves up to 16 while the payload stays at
    // 4096. That is why the payload offset checked below is 4080 and not 1832.
    const size_t image = 16;
    EXPECT_EQ(0, memcmp(file.data() + image, "@TVN", 4));
    EXPECT_EQ(tvn_le32(file, image + 4), 4080u + 1024);
    EXPECT_EQ(tvn_le32(file, image + 16), 0u);
    // 16 + 1008 = 1024, which is the two sectors of 512 bytes given with --skipsector. As in the
    // keyed form, the fields at 28 and 44 add up to the total at offset 4.
    EXPECT_EQ(tvn_le32(file, image + 28), 1008u);
    EXPECT_EQ(tvn_le32(file, image + 44), 5104u - 1008);
    EXPECT_EQ(tvn_le32(file, image + 52), 4080u);
    EXPECT_EQ(tvn_le32(file, image + 56), 1024u);
    std::vector<uint8_t> covered = tvn_image_signed_bytes(file, image);
    // Offset 80 is 64 bytes into the image, where a keyed image has its signature. Here it holds
    // the bare SHA-256 of the covered bytes.
    EXPECT_EQ(tvn_hex(tvn_slice(file, 80, 32)),
              tvn_hex(tvn_sha256(covered.data(), covered.size())));
    // These are the header field at 36 and the key record field at 24 again, now counted from an
    // image at 16: 16 + 36 = 52 and 16 + 576 + 24 = 616.
    EXPECT_EQ(tvn_le32(file, 52), 576u);
    EXPECT_EQ(tvn_le16(file, 616), 664);
    EXPECT_EQ(tvn_slice(file, k_payload, 1024), padded(input, 1024));
}

TEST(Bl30Bl40Sig, ResignInPlaceAddsAHeader) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = tvn_pattern(3000, 8);
    tvn_write_bytes(dir.file("s.bin"), input);
    tvn_run_result r =
        tvn_run({"--bl40sig", "--input", "s.bin", "--tvnuserkey", "user.pkg", "--output", "s.bin"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(tvn_read_bytes(dir.file("s.bin")).size(), 4096u + 3072);
    // The input is now the 7168-byte signed file, so n becomes 7168 and the result 4096 + 7168 =
    // 11264 bytes, although only the first 3000 payload bytes carry data.
    r = tvn_run({"--bl40sig", "--input", "s.bin", "--tvnuserkey", "user.pkg", "--output", "s.bin"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // n is the rounded size of the whole input; the payload is the old one
    // followed by zeros.
    expect_keyed_file(tvn_read_bytes(dir.file("s.bin")), c, 1024, padded(input, 4096 + 3072),
                      dir.path);
    // The exact listing shows that writing over the input leaves no temporary file behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"aes.key", "keymax.bin", "root.ned", "s.bin",
                                                    "user.ned", "user.pkg"}));
}

TEST(Bl30Bl40Sig, InMemoryWorkerGivesTheFileLayout) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 2048, 2048);
    std::vector<uint8_t> input = tvn_pattern(7000, 13);
    // Slots that are not set stay null and count as options not given. The table holds borrowed
    // pointers, so the strings behind them must live until the last call.
    const char* options[tvn_bl2_option_slots] = {};
    options[tvn_bl2_opt_tvnuserkey] = c.package.c_str();
    std::vector<uint8_t> out;
    // 0x30 selects the BL30 form and 0x40, further down, the BL40 one. The 7000 input bytes round
    // up to 14 sectors, 7168 bytes.
    ASSERT_EQ(tvn_bl30_bl40_sig_bytes(options, 0x30, input, out), 0);
    expect_keyed_file(out, c, 2048, padded(input, 7168), dir.path);

    // This makes 65537 bytes, one more than 0x10000, and so over the limit in either release. The
    // message shows the rounded length, 129 * 512 = 0x10200.
    std::vector<uint8_t> too_long(61441 + 4096, 1);
    // The bytes come from the vector, so this name is there for the message, which prints it in
    // brackets.
    options[tvn_bl2_opt_input] = "mem";
    testing::internal::CaptureStdout();
    EXPECT_EQ(tvn_bl30_bl40_sig_bytes(options, 0x40, too_long, out), 17585);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              tvn_release_010
                  ? "tvn log: error! Illegal BL40 file length [mem] len=0x10200, max is 0xf000\n"
                  : "tvn log: error! Illegal BL40 file length [mem] len=0x10200, max is 0x10000\n");
    // out still held the image from the first call, so this proves that a refusal clears it and a
    // caller cannot pick up an old result.
    EXPECT_TRUE(out.empty());
    options[tvn_bl2_opt_skipsector] = "1";
    EXPECT_EQ(tvn_bl30_bl40_sig_bytes(options, 0x30, input, out), 17536);
}

// The length is counted in 64 bits: 4 GiB + 1000 bytes does not wrap to 1024.
TEST(Bl30Bl40Sig, HugeSparseInputIsRefused) {
    tvn_temp_dir dir;
    std::string path = dir.file("huge.bin");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes almost no disk space. The
    // shift must be done in 64 bits, because shifting an int by 32 is undefined.
    ASSERT_EQ(ftruncate(fd, (int64_t{1} << 32) + 1000), 0);
    close(fd);
    tvn_write_text(dir.file("out.bin"), "earlier output");
    // Compared by hand: the refusal helper would read the 4 GiB back.
    tvn_run_result r =
        tvn_run({"--bl30sig", "--input", "huge.bin", "--output", "out.bin"}, dir.path);
    // A process exit status keeps just the low 8 bits. The two codes in the messages, 17585 and
    // 17329, differ by 256, so both end as 177 and one check fits both releases.
    EXPECT_EQ(r.status, 17585 & 0xFF);
    EXPECT_EQ(r.out,
              tvn_release_010
                  ? "tvn log: error! Illegal BL30 file length [huge.bin] len=0x100000400, max is "
                    "0xf000\ntvn_encrypt_kvl bl30sig fail[17329]!\n"
                  : "tvn log: error! Illegal BL30 file length [huge.bin] len=0x100000400, max is "
                    "0x10000\ntvn_encrypt_kvl bl30sig fail[17585]!\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"huge.bin", "out.bin"}));
    std::vector<uint8_t> earlier = tvn_read_bytes(dir.file("out.bin"));
    EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier output");
}

using refusal_case = tvn_refusal_case;

class Bl30Bl40SigRefusal : public ::testing::TestWithParam<refusal_case> {};

// Each case runs in a new directory that already holds keys, so a refusal can be told apart from a
// run that wrote, replaced or removed something.
TEST_P(Bl30Bl40SigRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_make_signer_refusal_dir(dir);
    std::vector<uint8_t> stage = tvn_pattern(1020, 2);
    // Read back by the layout check's message as the u16 at image offset 2848.
    stage[1016] = 0x34;
    // The two bytes form 0x1234 in little-endian order, the chk4 value in the expected message.
    // Payload byte 1016 is at file offset 4096 + 1016 = 5112, which is 2264 + 2848.
    stage[1017] = 0x12;
    tvn_write_bytes(dir.file("bl30.bin"), stage);
    // One byte over 0x10000, so it is too long in both releases and is reported as 0x10200 after
    // rounding.
    tvn_write_bytes(dir.file("big.bin"), tvn_pattern(65537, 1));
    tvn_write_text(dir.file("user.txt"), "not a key\n");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// Several causes share a status: 17601 stands for an unreadable input and for an output that would
// replace a key file. A user key that does not load and one without a key record both give 17689,
// and the printed message tells them apart. The wrong-size cases swap the package and the key
// matrix, so both files exist and the size is what fails. Arguments in "--input=bl30.bin" form
// count as one, which keeps those cases below the minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl30Bl40SigRefusal,
    ::testing::Values(
        refusal_case{"Bl30TooFewArguments", {"--bl30sig", "--input=bl30.bin"}, 18196, ""},
        refusal_case{"Bl40TooFewArguments", {"--bl40sig", "--input=bl30.bin"}, 18241, ""},
        refusal_case{"Bl30PackageTooFewArguments",
                     {"--bl30sig", "--input=bl30.bin", "--tvnuserkey", "user.pkg"},
                     18216,
                     ""},
        refusal_case{"Bl40PackageTooFewArguments",
                     {"--bl40sig", "--input=bl30.bin", "--tvnuserkey", "user.pkg"},
                     18261,
                     ""},
        refusal_case{"MissingOptionValue",
                     {"--bl40sig", "--input", "bl30.bin", "--output", "out.bin", "--tvnuserkey"},
                     -1,
                     ""},
        refusal_case{"NoInput", {"--bl30sig", "--output", "out.bin"}, 17501, ""},
        refusal_case{"KeyedWithSkip",
                     {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output",
                      "out.bin", "--skipsector", "1"},
                     17536,
                     ""},
        refusal_case{"MissingInput",
                     {"--bl40sig", "--input", "nosuch", "--output", "out.bin"},
                     17574,
                     "tvn log: error! Illegal input [nosuch]\n"},
        refusal_case{"TooLong",
                     {"--bl40sig", "--input", "big.bin", "--output", "out.bin"},
                     17585,
                     tvn_release_010 ? "tvn log: error! Illegal BL40 file length [big.bin] "
                                       "len=0x10200, max is 0xf000\n"
                                     : "tvn log: error! Illegal BL40 file length [big.bin] "
                                       "len=0x10200, max is 0x10000\n"},
        refusal_case{
            "TooLongBl30",
            {"--bl30sig", "--input", "big.bin", "--tvnuserkey", "user.pkg", "--output", "out.bin"},
            17585,
            tvn_release_010 ? "tvn log: error! Illegal BL30 file length [big.bin] len=0x10200, "
                              "max is 0xf000\n"
                            : "tvn log: error! Illegal BL30 file length [big.bin] len=0x10200, "
                              "max is 0x10000\n"},
        refusal_case{
            "InputNotReadable", {"--bl30sig", "--input", ".", "--output", "out.bin"}, 17601, ""},
        refusal_case{"OutputIsThePackage",
                     {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output",
                      "user.pkg"},
                     17601,
                     ""},
        refusal_case{"OutputIsTheKeyMatrix",
                     {"--bl40sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax",
                      "keymax.bin", "--output", "keymax.bin"},
                     17601,
                     ""},
        refusal_case{
            "PackageCannotBeRead",
            {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", ".", "--output", "out.bin"},
            17624,
            ""},
        refusal_case{"PackageOfWrongSize",
                     {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "keymax.bin", "--output",
                      "out.bin"},
                     17634,
                     ""},
        refusal_case{"KeyMatrixCannotBeRead",
                     {"--bl30sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax",
                      "nosuch", "--output", "out.bin"},
                     17652,
                     ""},
        refusal_case{"KeyMatrixOfWrongSize",
                     {"--bl30sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax",
                      "user.pkg", "--output", "out.bin"},
                     17660,
                     ""},
        refusal_case{"NoSignedKeyMatrix",
                     {"--bl40sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax",
                      "noise.kmx", "--output", "out.bin"},
                     17710,
                     ""},
        refusal_case{"UserKeyWithoutKeyRecord",
                     {"--bl30sig", "--input", "bl30.bin", "--userkey", "short.ned", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     17689,
                     tvn_release_010 ? "tvn log : sig fail! Ln=17637 chk3=0x0 chk4 = 0x1234\n"
                                     : "tvn log : sig fail! Ln=17893 chk3=0x0 chk4 = 0x1234\n"},
        refusal_case{"UnloadableUserKey",
                     {"--bl30sig", "--input", "bl30.bin", "--userkey", "user.txt", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     17689,
                     ""},
        refusal_case{"PublicOnlyUserKey",
                     {"--bl40sig", "--input", "bl30.bin", "--userkey", "user.nex", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     17929,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
