// bl2sig and bl2sig3: the 64 KB BL2 area, keyed and unkeyed, byte for byte.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "tool/release.h"
#include "tool/stages/bl2_sig.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>

namespace {

constexpr size_t k_area = 65536;
constexpr size_t k_image = 2264;   // keyed: the signed BL2 image
// The 4096 bytes in front and the 61440 of payload fill the 65536-byte area exactly.
constexpr size_t k_payload = 4096; // in both forms
constexpr size_t k_payload_size = 61440;
// Shorter than the payload, so the last 11440 payload bytes must come out as zeros.
constexpr size_t k_input_size = 50000;

// The two patched bytes land at area offset 4096 + 1016 = 5112, which is 2264 + 2848. Read as a
// little-endian u16 they give 0x1234, the chk4 value that the refusal table expects in its
// message.
std::vector<uint8_t> bl2_input() {
    std::vector<uint8_t> in = tvn_pattern(k_input_size, 5);
    // Read back by the layout check's message as the u16 at image offset 2848.
    in[1016] = 0x34;
    in[1017] = 0x12;
    return in;
}

// Models both directions of the size rule: a short input is followed by zeros and a long one is
// cut at 61440 bytes.
std::vector<uint8_t> expected_payload(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> p(k_payload_size, 0);
    std::copy(input.begin(), input.begin() + std::min(input.size(), p.size()), p.begin());
    return p;
}

// Checks a keyed area from front to back: the key matrix part, the header of the image at 2264,
// the key blob at 2840 and the payload at 4096, then both signatures. Header offsets count from
// the image's start, so a field value v points to area byte 2264 + v.
void expect_keyed_area(const std::vector<uint8_t>& area, const tvn_key_chain& c, uint32_t user_bits,
                       const std::vector<uint8_t>& payload, const std::string& dir) {
    // In bytes, as the image stores it: 256 for a 2048-bit key.
    const uint32_t sig_length = user_bits / 8;
    ASSERT_EQ(area.size(), k_area);
    std::vector<uint8_t> matrix = tvn_read_bytes(c.matrix);
    // Bytes 16 to 2263 are the key matrix file's own, unchanged, which is why the image starts at
    // 16 + 2248 = 2264. The first 16 bytes are outside this comparison and must merely not be all
    // zero.
    EXPECT_EQ(tvn_slice(area, 16, 2248), tvn_slice(matrix, 16, 2248));
    EXPECT_NE(tvn_slice(area, 0, 16), std::vector<uint8_t>(16, 0));

    EXPECT_EQ(0, memcmp(area.data() + k_image, "@TVN", 4));
    // The image reaches to the end of the area: 65536 - 2264 = 63272.
    EXPECT_EQ(tvn_le32(area, k_image + 4), 63272u);
    EXPECT_EQ(area[k_image + 8], 64);
    EXPECT_EQ(area[k_image + 9], 0);
    EXPECT_EQ(area[k_image + 10], 1);
    EXPECT_EQ(area[k_image + 11], 1);
    EXPECT_EQ(tvn_le32(area, k_image + 16), 1u);
    EXPECT_EQ(tvn_le32(area, k_image + 20), 64u);
    // Room for the longest signature, 4096 bits. With the 64-byte header in front it ends at 576,
    // where the key blob starts.
    EXPECT_EQ(tvn_le32(area, k_image + 24), 512u);
    // Hashing resumes right behind the signature proper, at 320 for a 2048-bit key, so the unused
    // rest of the 512-byte room is hashed too.
    EXPECT_EQ(tvn_le32(area, k_image + 28), 64 + sig_length);
    // A size code, not a length: 1024, 2048 and 4096 bits give 1, 2 and 3. The division alone
    // would give 4 for the longest key.
    EXPECT_EQ(tvn_le32(area, k_image + 32), user_bits / 1024 == 4 ? 3u : user_bits / 1024);
    // The key blob's offset and size. 2264 + 576 is 2840, where @KEY is expected, and 576 + 1256 =
    // 1832 is where the payload begins.
    EXPECT_EQ(tvn_le32(area, k_image + 36), 576u);
    EXPECT_EQ(tvn_le32(area, k_image + 40), 1256u);
    // What is hashed from the hash start to the end of the image; for a 2048-bit key 63272 - 64 -
    // 256 = 62952.
    EXPECT_EQ(tvn_le32(area, k_image + 44), 63272 - 64 - sig_length);
    // 2264 + 1832 = 4096, the payload's place in the area.
    EXPECT_EQ(tvn_le32(area, k_image + 52), 1832u);
    EXPECT_EQ(tvn_le32(area, k_image + 56), 61440u);
    for (size_t zero_word : {12, 48, 60})
        EXPECT_EQ(tvn_le32(area, k_image + zero_word), 0u) << zero_word;
    // Zero behind the signature proper and behind the key blob.
    for (size_t i = 2328 + sig_length; i < 2840; ++i)
        ASSERT_EQ(area[i], 0) << i;
    // The blob ends at 2888 + 1076 = 3964, which is also the end of the 1036-byte verifier key at
    // 2928. From there to the payload stays zero.
    for (size_t i = 2888 + 1076; i < k_payload; ++i)
        ASSERT_EQ(area[i], 0) << i;

    EXPECT_EQ(0, memcmp(area.data() + 2840, "@KEY", 4));
    // Counted from the blob's start: 2840 + 1124 = 3964, the same end as above.
    EXPECT_EQ(tvn_le32(area, 2844), 1124u);
    // Both values are offsets from the image's start, not the blob's: 2264 + 624 = 2888 and 2264 +
    // 664 = 2928, the latter being where the verifier key lies.
    EXPECT_EQ(tvn_le16(area, 2860), 624);
    EXPECT_EQ(tvn_le16(area, 2864), 664);
    // Compared with a verifier key that Python derives from the key file, so wrong Montgomery
    // values or word order in the tool's own conversion would show.
    EXPECT_EQ(tvn_slice(area, 2928, 1036), tvn_python_verifier_key(c.user, dir));
    EXPECT_EQ(tvn_slice(area, k_payload, k_payload_size), payload);

    // openssl gets the signature from 2264 + 64 = 2328 at its true length, without the zeros that
    // fill the room behind it.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(area, 2328, sig_length),
                                   tvn_image_signed_bytes(area, k_image), dir));
    // The key matrix image in front still verifies under the root key.
    uint32_t root_sig = tvn_le32(area, 16 + 28) - 64;
    EXPECT_TRUE(tvn_openssl_verify(c.root_pub_pem, tvn_slice(area, 80, root_sig),
                                   tvn_image_signed_bytes(area, 16), dir));
}

TEST(Bl2Sig, KeyedWithPackage) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> input = bl2_input();
    tvn_write_bytes(dir.file("bl2.bin"), input);
    // The last three options are given values that name no file or number, and signing still
    // succeeds without a message: they have no say in this result.
    tvn_run_result r =
        tvn_run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output",
                 "area.bin", "--aeskey", "x", "--efuse", "y", "--level", "z"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    expect_keyed_area(tvn_read_bytes(dir.file("area.bin")), c, 2048, expected_payload(input),
                      dir.path);
}

// Gives the two keys as separate files instead of one package and expects the same form of area.
// The default output name differs by command: .encrypt here, .sig for the package run of --bl2sig3
// below.
TEST(Bl2Sig, KeyedWithUserKeyAndKeyMatrixDefaultName) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    // More than the 61440 bytes that the payload takes.
    std::vector<uint8_t> input = tvn_pattern(70000, 9);
    tvn_write_bytes(dir.file("bl2.bin"), input);
    tvn_run_result r = tvn_run(
        {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax", "keymax.bin"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A longer input is cut to the payload.
    expect_keyed_area(tvn_read_bytes(dir.file("bl2.bin.encrypt")), c, 2048, expected_payload(input),
                      dir.path);

    r = tvn_run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.bin.sig")).size(), k_area);
}

// Keyed signing with every key size as root and as user key: the signer's
// word count at 1712 is the root key's, the image the user key's.
class Bl2SigKeySizes : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(Bl2SigKeySizes, RootAndUserKeysOfEverySize) {
    const auto [root_bits, user_bits] = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, root_bits, user_bits);
    std::vector<uint8_t> input = bl2_input();
    tvn_write_bytes(dir.file("bl2.bin"), input);
    tvn_run_result r = tvn_run(
        {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax", "keymax.bin"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> area = tvn_read_bytes(dir.file("bl2.bin.encrypt"));
    ASSERT_EQ(area.size(), k_area);
    // One byte suffices for the count in 32-bit words: 32, 64 or 128. The offset is the same in
    // the matrix file, because bytes 16 to 2263 are copied to their own place.
    EXPECT_EQ(area[1712], root_bits / 32);
    expect_keyed_area(area, c, user_bits, expected_payload(input), dir.path);
}

// Three pairs let each size appear once as root and once as user key, with the two sizes
// different, so a length taken from the wrong key cannot go unnoticed.
INSTANTIATE_TEST_SUITE_P(Sizes, Bl2SigKeySizes,
                         ::testing::Values(std::make_pair(1024u, 4096u),
                                           std::make_pair(2048u, 1024u),
                                           std::make_pair(4096u, 2048u)),
                         [](const auto& info) {
                             // The name must be unique and of letters, digits and underscores, as
                             // gtest demands.
                             return "Root" + std::to_string(info.param.first) + "User" +
                                    std::to_string(info.param.second);
                         });

struct skip_case {
    const char* value; // null: option absent
    // Where hashing resumes behind the header, counted from the image's start at 16.
    uint32_t hash_start;
};

// A null value means that the option is absent and must not reach the stream as a string.
void PrintTo(const skip_case& c, std::ostream* os) {
    *os << (c.value ? c.value : "absent");
}

class Bl2SigUnkeyed : public ::testing::TestWithParam<skip_case> {};

TEST_P(Bl2SigUnkeyed, DigestMarksAndPayload) {
    const skip_case& sc = GetParam();
    tvn_temp_dir dir;
    std::vector<uint8_t> input = bl2_input();
    tvn_write_bytes(dir.file("bl2.bin"), input);
    std::vector<std::string> args = {"--bl2sig3", "--input", "bl2.bin", "--output", "area.bin"};
    // Null leaves the option out altogether, which is a different case from a value without
    // digits, though both end at 96.
    if (sc.value != nullptr) {
        args.push_back("--skipsector");
        args.push_back(sc.value);
    }
    tvn_run_result r = tvn_run(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> area = tvn_read_bytes(dir.file("area.bin"));
    ASSERT_EQ(area.size(), k_area);

    // Without a key there is no matrix in front, so the image begins at 16 and its size is 65536 -
    // 16 = 65520.
    const size_t image = 16;
    EXPECT_EQ(0, memcmp(area.data() + image, "@TVN", 4));
    EXPECT_EQ(tvn_le32(area, image + 4), 65520u);
    EXPECT_EQ(area[image + 8], 64);
    EXPECT_EQ(area[image + 10], 1);
    EXPECT_EQ(area[image + 11], 1);
    EXPECT_EQ(tvn_le32(area, image + 16), 0u); // unkeyed
    // 96 is the 64-byte header plus the 32-byte digest that stands in the signature's place; a
    // sector skip moves it further back.
    EXPECT_EQ(tvn_le32(area, image + 28), sc.hash_start);
    EXPECT_EQ(tvn_le32(area, image + 32), 0u);
    // The offset of 576 is shared with the keyed form, but 576 + 3504 = 4080 now leads to the
    // payload, since 16 + 4080 = 4096.
    EXPECT_EQ(tvn_le32(area, image + 40), 3504u);
    // Without a skip 65520 - 96 = 65424; with two sectors 65520 - 1008 = 64512.
    EXPECT_EQ(tvn_le32(area, image + 44), 65520 - sc.hash_start);
    EXPECT_EQ(tvn_le32(area, image + 52), 4080u);
    EXPECT_EQ(tvn_le32(area, image + 56), 61440u);

    // The digest covers the header and the area from 16 + hash start on.
    std::vector<uint8_t> covered = tvn_slice(area, image, 64);
    std::vector<uint8_t> rest =
        tvn_slice(area, image + sc.hash_start, k_area - image - sc.hash_start);
    covered.insert(covered.end(), rest.begin(), rest.end());
    // Hex text makes a mismatch readable as two digests.
    EXPECT_EQ(tvn_hex(tvn_slice(area, 80, 32)),
              tvn_hex(tvn_sha256(covered.data(), covered.size())));

    // The four marks, and zeros elsewhere up to the payload.
    EXPECT_EQ(tvn_le32(area, 52), 576u);
    EXPECT_EQ(tvn_le16(area, 616), 664);
    EXPECT_EQ(tvn_le32(area, 2300), 576u);
    EXPECT_EQ(tvn_le16(area, 2864), 664);
    // Starts behind the digest, which ends at 80 + 32 = 112; the mark at 52 lies in the header and
    // needs no exception.
    for (size_t i = 112; i < k_payload; ++i) {
        if ((i >= 616 && i < 618) || (i >= 2300 && i < 2304) || (i >= 2864 && i < 2866))
            continue;
        ASSERT_EQ(area[i], 0) << i;
    }
    EXPECT_EQ(tvn_slice(area, k_payload, k_payload_size), expected_payload(input));
}

// The value is read as hexadecimal with leading blanks, an 0x prefix and trailing text accepted.
// Sectors of 512 bytes count from the area's start and the offset from 16, so n gives n * 512 -
// 16: 496 for 1, 1008 for 2, 2032 for 4. The larger ff stays at the result for 4, and so does -1.
// Text without digits counts as 0 and leaves the plain 96.
INSTANTIATE_TEST_SUITE_P(Skips, Bl2SigUnkeyed,
                         ::testing::Values(skip_case{nullptr, 96}, skip_case{"1", 496},
                                           skip_case{"2", 1008}, skip_case{"4", 2032},
                                           skip_case{"ff", 2032}, skip_case{"zz", 96},
                                           skip_case{"0x2", 1008}, skip_case{" 2x", 1008},
                                           skip_case{"-1", 2032}),
                         [](const auto& info) {
                             std::string name = info.param.value ? info.param.value : "Absent";
                             // gtest takes no other characters in a name. The results stay
                             // distinct, as they must: "1" becomes Skip1 and "-1" becomes Skip_1.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return "Skip" + name;
                         });

TEST(Bl2Sig, UserKeyAloneSignsUnkeyed) {
    tvn_temp_dir dir;
    const tvn_fixture_key& user = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(user.ned, dir.file("user.ned"));
    tvn_write_bytes(dir.file("bl2.bin"), bl2_input());
    // A user key without --keymax does not make the area keyed: the command succeeds, uses the
    // default name ending in .pkg, and leaves the header word that is 1 in a keyed image at 0.
    tvn_run_result r =
        tvn_run({"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> area = tvn_read_bytes(dir.file("bl2.bin.pkg"));
    ASSERT_EQ(area.size(), k_area);
    EXPECT_EQ(tvn_le32(area, 16 + 16), 0u);
}

// Runs three signings over one file, each reading what the last one wrote. The payload has to be
// lifted out of the area at 4096; were the whole area taken as new input, the old headers would
// end up inside the payload.
TEST(Bl2Sig, ResignInPlace) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = bl2_input();
    tvn_write_bytes(dir.file("a.bin"), input);
    // Unkeyed first, then keyed in place: the payload stays.
    tvn_run_result r = tvn_run({"--bl2sig3", "--input", "a.bin", "--output", "a.bin"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(tvn_read_bytes(dir.file("a.bin")).size(), k_area);
    // The output name is the input's, which is allowed here, whereas naming a key file as output
    // is refused in the table below.
    r = tvn_run({"--bl2sig3", "--input", "a.bin", "--tvnuserkey", "user.pkg", "--output", "a.bin"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> keyed = tvn_read_bytes(dir.file("a.bin"));
    expect_keyed_area(keyed, c, 1024, expected_payload(input), dir.path);
    // And back to unkeyed with a sector skip.
    r = tvn_run({"--bl2sig", "--input", "a.bin", "--output", "a.bin", "--skipsector", "2"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> unkeyed = tvn_read_bytes(dir.file("a.bin"));
    EXPECT_EQ(tvn_slice(unkeyed, k_payload, k_payload_size), expected_payload(input));
    // Two sectors: 2 * 512 - 16. The value shows that the header was written anew and not kept
    // from the keyed run.
    EXPECT_EQ(tvn_le32(unkeyed, 16 + 28), 1008u);
    // The full listing proves that writing in place left no temporary file beside a.bin and the
    // key files.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.bin", "aes.key", "keymax.bin", "root.ned",
                                                    "user.ned", "user.pkg"}));
}

using refusal_case = tvn_refusal_case;

class Bl2SigRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Bl2SigRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    // Fills the directory with the key files that the cases name; the two files written below are
    // added for this table.
    tvn_key_chain c = tvn_make_signer_refusal_dir(dir);
    std::vector<uint8_t> bad_signer = tvn_read_bytes(c.matrix);
    // A matrix that is sound except for its signer's word count: 33 is not the count of a
    // supported key, which have 32, 64 or 128 words.
    bad_signer[1712] = 33;
    tvn_write_bytes(dir.file("signer33.kmx"), bad_signer);
    tvn_write_bytes(dir.file("bl2.bin"), bl2_input());
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// Cases with --input=bl2.bin pass name and value as one argument, which lowers the argument count
// and triggers the refusals for too few. In SignerWordsBeforeTheUserKey two things are wrong at
// once, and the status shows which check runs first: 16756 for the matrix instead of 16731 for the
// missing user key. The 0x1234 in the message comes from the bytes that bl2_input sets.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl2SigRefusal,
    ::testing::Values(
        refusal_case{"Bl2Sig3TooFewArguments", {"--bl2sig3", "--input=bl2.bin"}, 17991, ""},
        refusal_case{"Bl2SigTooFewArguments", {"--bl2sig", "--input=bl2.bin"}, 18089, ""},
        // The signer's word count is checked before the user key is read.
        refusal_case{"SignerWordsBeforeTheUserKey",
                     {"--bl2sig", "--input", "bl2.bin", "--userkey", "nosuch.ned", "--keymax",
                      "signer33.kmx", "--output", "out.bin"},
                     16756,
                     ""},
        refusal_case{"UserKeyMissing",
                     {"--bl2sig", "--input", "bl2.bin", "--userkey", "nosuch.ned", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     16731,
                     ""},
        refusal_case{"Bl2SigPackageTooFewArguments",
                     {"--bl2sig", "--input=bl2.bin", "--tvnuserkey", "user.pkg"},
                     18109,
                     ""},
        refusal_case{"Bl2Sig3PackageTooFewArguments",
                     {"--bl2sig3", "--input=bl2.bin", "--tvnuserkey", "user.pkg"},
                     18011,
                     ""},
        refusal_case{"Bl2Sig3MissingInput",
                     {"--bl2sig3", "--input", "nosuch", "--output", "out.bin"},
                     18011,
                     "tvn log: error! Illegal [input] nosuch\n"},
        refusal_case{"Bl2Sig3MissingPackage",
                     {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "nosuch.pkg", "--output",
                      "out.bin"},
                     18011,
                     "tvn log: error! Illegal [tvnuserkey] nosuch.pkg\n"},
        refusal_case{"Bl2Sig3NoInput",
                     {"--bl2sig3", "--output", "out.bin", "--level", "1"},
                     18011,
                     "tvn log: error! Please set input first!\n"},
        refusal_case{"Bl2SigNoInput", {"--bl2sig", "--output", "out.bin"}, 16580, ""},
        refusal_case{"KeyedWithSkip",
                     {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output",
                      "out.bin", "--skipsector", "1"},
                     16614,
                     ""},
        refusal_case{
            "PackageCannotBeRead",
            {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", ".", "--output", "out.bin"},
            16666,
            ""},
        refusal_case{"PackageOfWrongSize",
                     {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "keymax.bin", "--output",
                      "out.bin"},
                     16676,
                     ""},
        refusal_case{"KeyMatrixCannotBeRead",
                     {"--bl2sig3", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax", ".",
                      "--output", "out.bin"},
                     16694,
                     ""},
        refusal_case{"KeyMatrixOfWrongSize",
                     {"--bl2sig3", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax",
                      "user.pkg", "--output", "out.bin"},
                     16702,
                     ""},
        refusal_case{"NoSignedKeyMatrix",
                     {"--bl2sig3", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax",
                      "noise.kmx", "--output", "out.bin"},
                     16756,
                     ""},
        refusal_case{"UserKeyWithoutKeyRecord",
                     {"--bl2sig3", "--input", "bl2.bin", "--userkey", "short.ned", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     16731,
                     tvn_release_010 ? "tvn log : sig fail! Ln=16688 chk3=0x0 chk4 = 0x1234\n"
                                     : "tvn log : sig fail! Ln=16944 chk3=0x0 chk4 = 0x1234\n"},
        refusal_case{"PublicOnlyUserKey",
                     {"--bl2sig3", "--input", "bl2.bin", "--userkey", "user.nex", "--keymax",
                      "keymax.bin", "--output", "out.bin"},
                     16981,
                     ""},
        refusal_case{
            "OutputIsThePackage",
            {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
            16646,
            ""},
        refusal_case{"OutputIsTheKeyMatrix",
                     {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax",
                      "keymax.bin", "--output", "keymax.bin"},
                     16646,
                     ""},
        refusal_case{"OutputIsTheUserKey",
                     {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax",
                      "keymax.bin", "--output", "user.ned"},
                     16646,
                     ""},
        refusal_case{
            "InputNotReadable", {"--bl2sig", "--input", ".", "--output", "out.bin"}, 16646, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker of the USB road differs in its codes only.
TEST(Bl2SigFile, OwnCodes) {
    // Calls the two file workers directly, without the command line, so the full codes can be
    // compared instead of the eight bits that an exit status keeps.
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("bl2.bin"), bl2_input());
    std::string input = dir.file("bl2.bin");
    std::string out = dir.file("out.bin");
    auto run = [&](const char* package, const char* userkey, const char* keymax, const char* skip,
                   bool v3) {
        // The braces set the slots to null, which stands for an option that was not given; the
        // lambda then fills those it has arguments for.
        const char* options[tvn_bl2_option_slots] = {};
        options[tvn_bl2_opt_input] = input.c_str();
        options[tvn_bl2_opt_tvnuserkey] = package;
        options[tvn_bl2_opt_userkey] = userkey;
        options[tvn_bl2_opt_keymax] = keymax;
        options[tvn_bl2_opt_skipsector] = skip;
        options[tvn_bl2_opt_output] = out.c_str();
        return v3 ? tvn_bl2_sig_file_v3(options) : tvn_bl2_sig_file(options);
    };
    // A package together with a sector skip is refused. The v3 worker answers the same conflict
    // with 16614 further down, the code that the command line table has for --bl2sig3.
    EXPECT_EQ(run(c.package.c_str(), nullptr, nullptr, "3", false), 17075);
    // A key matrix where a package belongs, and in the next call a package where a key matrix
    // belongs: both are files that can be read but have the wrong size.
    EXPECT_EQ(run(c.matrix.c_str(), nullptr, nullptr, nullptr, false), 17137);
    EXPECT_EQ(run(nullptr, c.user.c_str(), c.package.c_str(), nullptr, false), 17163);
    EXPECT_EQ(run(c.package.c_str(), nullptr, nullptr, "ff", true), 16614);
    // Checked before the first successful call, since the output name is shared: after the four
    // refusals above nothing may have been created.
    EXPECT_FALSE(tvn_file_exists(out));
    const char* none[tvn_bl2_option_slots] = {};
    // An array of nulls has no input name; the two workers report that with different codes.
    EXPECT_EQ(tvn_bl2_sig_file(none), 17041);
    EXPECT_EQ(tvn_bl2_sig_file_v3(none), 16580);
    // The same arguments without a skip succeed, so the refusals above came from what was changed
    // in them.
    EXPECT_EQ(run(c.package.c_str(), nullptr, nullptr, nullptr, false), 0);
    EXPECT_EQ(tvn_read_bytes(out).size(), k_area);
    // No digits read as 0: keyed signing goes on.
    EXPECT_EQ(run(c.package.c_str(), nullptr, nullptr, "zz", true), 0);
}

// Only an input whose header at 16 adds up is taken for a BL2 area.
TEST(Bl2Sig, InputThatOnlyLooksSignedKeepsItsOwnPayload) {
    tvn_temp_dir dir;
    // Taken for an area, this input would lose its first 4096 bytes; the test expects the 8000
    // bytes from offset 0 on, followed by zeros.
    std::vector<uint8_t> input = tvn_pattern(8000, 4);
    // Sets just the mark where an unkeyed image would have it; the header fields behind it are
    // left to the pattern, apart from the size byte changed next.
    memcpy(input.data() + 16, "@TVN", 4);
    input[20] = 10; // total size 10: not hash start + hashed size
    tvn_write_bytes(dir.file("a.bin"), input);
    tvn_run_result r = tvn_run({"--bl2sig3", "--input", "a.bin", "--output", "b.bin"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_slice(tvn_read_bytes(dir.file("b.bin")), k_payload, k_payload_size),
              expected_payload(input));
}

} // namespace
