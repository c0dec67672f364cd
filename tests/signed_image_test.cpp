// The signed-image build: header fields, layout, digest range, marks of the
// unkeyed form, and the failures that keep unverifiable images from being made.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "tool/stages/signed_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace {

// Returns the image and reports the result code through kind. The vector starts empty, so a build
// that adds nothing gives back an empty image, which the failure tests check for.
std::vector<uint8_t> build(tvn_signed_image_params p, int* kind) {
    std::vector<uint8_t> image;
    *kind = tvn_signed_image_build(p, image);
    return image;
}

// The struct gets raw pointers into both vectors, so key and payload must outlive it and must not
// be resized before the build.
tvn_signed_image_params keyed(const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& payload) {
    tvn_signed_image_params p;
    p.payload = payload.data();
    p.payload_size = payload.size();
    p.key_file = key.data();
    p.key_file_size = key.size();
    return p;
}

struct key_case {
    uint32_t bits;
    uint32_t exponent;
    uint8_t key_type;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// key_case; without it a failing case would be printed as raw bytes.
void PrintTo(const key_case& c, std::ostream* os) {
    *os << c.bits << " bits";
}

class SignedImageKeyed : public ::testing::TestWithParam<key_case> {};

TEST_P(SignedImageKeyed, LayoutDigestAndSignature) {
    const key_case& kc = GetParam();
    const tvn_fixture_key& k = tvn_fixture_rsa_key(kc.bits, kc.exponent, 0);
    std::vector<uint8_t> key = tvn_read_bytes(k.ned);
    std::vector<uint8_t> payload = tvn_pattern(1000, 1);
    tvn_signed_image_params p = keyed(key, payload);
    p.root_index = 3;
    int kind = -1;
    std::vector<uint8_t> image = build(p, &kind);
    ASSERT_EQ(kind, tvn_sig_build_ok);
    const uint32_t sig_length = kc.bits / 8;
    const uint32_t total = 1832 + 1000;
    ASSERT_EQ(image.size(), total);

    struct field {
        size_t offset;
        uint32_t value;
    };
    // Little-endian header words. With a 1024-bit key the signature takes 128 bytes, so offset 28
    // holds 64 + 128 = 192 and offset 44 holds 2832 - 192 = 2640; with 2048 bits they are 320 and
    // 2512. The 1256 bytes from 576 end at 1832, where the payload starts.
    const field fields[] = {{4, total},
                            {16, 1},
                            {20, 64},
                            {24, 512},
                            {28, 64 + sig_length},
                            {32, kc.key_type},
                            {36, 576},
                            {40, 1256},
                            {44, total - 64 - sig_length},
                            {48, 0},
                            {52, 1832},
                            {56, 1000},
                            {60, 0},
                            {12, 0}};
    for (const field& f : fields)
        EXPECT_EQ(tvn_le32(image, f.offset), f.value) << f.offset;
    EXPECT_EQ(0, memcmp(image.data(), "@TVN", 4));
    EXPECT_EQ(image[8], 64);
    EXPECT_EQ(image[9], 3);
    EXPECT_EQ(image[10], 1);
    EXPECT_EQ(image[11], 1);

    // Key record made with base 624; blob zero-padded to 1208 bytes.
    EXPECT_EQ(0, memcmp(image.data() + 576, "@KEY", 4));
    EXPECT_EQ(tvn_le32(image, 580), 1124u);
    EXPECT_EQ(tvn_le16(image, 596), 624);
    EXPECT_EQ(tvn_le16(image, 600), 664);
    // The verifier key fills bytes 664 to 1699, so the 1076 bytes counted from 624 end exactly
    // where the zero check below begins. The temporary directory lives until the comparison is
    // done.
    EXPECT_EQ(tvn_slice(image, 664, 1036), tvn_python_verifier_key(k.ned, tvn_temp_dir().path));
    for (size_t i = 624 + 1076; i < 1832; ++i)
        ASSERT_EQ(image[i], 0) << i;
    // The payload offset doesn't depend on the key size: a 128-byte signature leaves 384 zero
    // bytes before 576, a 256-byte one leaves 256.
    for (size_t i = 64 + sig_length; i < 576; ++i)
        ASSERT_EQ(image[i], 0) << i;
    EXPECT_EQ(tvn_slice(image, 1832, 1000), payload);

    uint8_t digest[32];
    ASSERT_EQ(tvn_signed_image_digest(image.data(), image.size(), digest), 0);
    // The digest is checked against a separate hash of the covered bytes, then openssl verifies
    // the stored signature over those same bytes, so digest range and signature have to agree.
    std::vector<uint8_t> covered = tvn_image_signed_bytes(image, 0);
    EXPECT_EQ(tvn_hex(digest, 32), tvn_hex(tvn_sha256(covered.data(), covered.size())));
    tvn_temp_dir dir;
    EXPECT_TRUE(tvn_openssl_verify(k.pub_pem, tvn_slice(image, 64, sig_length), covered, dir.path));

    // A second build differs only in the record's time stamp and the signature.
    std::vector<uint8_t> again = build(p, &kind);
    ASSERT_EQ(kind, tvn_sig_build_ok);
    // The three slices leave out bytes 64 to 575, which hold the signature, and 608 to 623 of the
    // key record; everything else must repeat.
    EXPECT_EQ(tvn_slice(again, 0, 64), tvn_slice(image, 0, 64));
    EXPECT_EQ(tvn_slice(again, 576, 32), tvn_slice(image, 576, 32));
    EXPECT_EQ(tvn_slice(again, 624, total - 624), tvn_slice(image, 624, total - 624));
}

INSTANTIATE_TEST_SUITE_P(Keys, SignedImageKeyed,
                         ::testing::Values(key_case{1024, 3, 1}, key_case{2048, 0x10001, 2}),
                         [](const auto& info) { return "Rsa" + std::to_string(info.param.bits); });

class SignedImageUnkeyed : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SignedImageUnkeyed, DigestRangeAndMarks) {
    const uint32_t skip = GetParam();
    // Skip 0 starts hashing right after the 32-byte digest at 64; larger skips start 16 bytes
    // before a 512-byte boundary, so 1 gives 496 and 2 gives 1008. The range runs to the image's
    // end: for skip 2 it has 4592 - 1008 = 3584 bytes.
    const uint32_t hash_start = skip == 0 ? 96 : 512 * skip - 16;
    std::vector<uint8_t> payload = tvn_pattern(512, 2);
    tvn_signed_image_params p;
    p.payload = payload.data();
    p.payload_size = payload.size();
    p.sector_skip = skip;
    int kind = -1;
    std::vector<uint8_t> image = build(p, &kind);
    ASSERT_EQ(kind, tvn_sig_build_ok);
    ASSERT_EQ(image.size(), 4080u + 512);
    EXPECT_EQ(tvn_le32(image, 4), 4592u);
    EXPECT_EQ(tvn_le32(image, 16), 0u);
    EXPECT_EQ(tvn_le32(image, 28), hash_start);
    EXPECT_EQ(tvn_le32(image, 32), 0u);
    EXPECT_EQ(tvn_le32(image, 36), 576u);
    EXPECT_EQ(tvn_le32(image, 40), 3504u);
    EXPECT_EQ(tvn_le32(image, 44), 4592u - hash_start);
    EXPECT_EQ(tvn_le32(image, 52), 4080u);
    EXPECT_EQ(tvn_le16(image, 600), 664);
    // Offsets 2284 and 2848 lie 2248 bytes past 36 and 600 and must hold the same values.
    EXPECT_EQ(tvn_le32(image, 2284), 576u);
    EXPECT_EQ(tvn_le16(image, 2848), 664);
    EXPECT_EQ(tvn_slice(image, 4080, 512), payload);
    std::vector<uint8_t> covered = tvn_image_signed_bytes(image, 0);
    EXPECT_EQ(tvn_hex(tvn_slice(image, 64, 32)),
              tvn_hex(tvn_sha256(covered.data(), covered.size())));
    for (size_t i = 96; i < 576; ++i)
        ASSERT_EQ(image[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Skips, SignedImageUnkeyed, ::testing::Values(0u, 1u, 2u, 3u, 4u));

// A 1024-bit key file whose N is stored over 64 words: its record claims a
// 2048-bit key, its signature would have 128 bytes.
std::vector<uint8_t> key_with_wide_n(const std::vector<uint8_t>& ned) {
    std::vector<uint8_t> k = ned;
    // A 1024-bit N needs 32 four-byte words, 128 bytes. Clearing the next 128 makes the added
    // words zero, and byte 544 then gives the length as 64 words.
    std::fill(k.begin() + 128, k.begin() + 256, 0);
    k[544] = 64;
    return k;
}

TEST(SignedImage, Failures) {
    const tvn_fixture_key& k = tvn_fixture_rsa_key(1024, 0x10001, 0);
    std::vector<uint8_t> ned = tvn_read_bytes(k.ned);
    std::vector<uint8_t> nex = tvn_read_bytes(k.nex);
    std::vector<uint8_t> short_key = tvn_short_key_file(ned);
    std::vector<uint8_t> wide = key_with_wide_n(ned);
    std::vector<uint8_t> empty;
    std::vector<uint8_t> payload(416, 0x5A);
    int kind = -1;

    tvn_signed_image_params p;
    p.payload = payload.data();
    p.payload_size = payload.size();
    p.sector_skip = 5;
    EXPECT_TRUE(build(p, &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_bad_params);

    std::vector<uint8_t> text = {'N', ' ', '=', ' ', 'x', '\n'};
    EXPECT_TRUE(build(keyed(text, payload), &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_key_load);

    p = keyed(ned, payload);
    // In the layout test the blob has 1076 bytes before its padding, yet 1080 is refused here and
    // 1088 accepted, so a budget has to cover more than those bytes.
    p.blob_budget = 1080;
    EXPECT_TRUE(build(p, &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_blob_budget);
    p.blob_budget = 1088;
    EXPECT_FALSE(build(p, &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_ok);

    // No key record: refused, and with the layout check, reported by it.
    EXPECT_TRUE(build(keyed(short_key, payload), &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_key_record);
    p = keyed(short_key, payload);
    // With these line numbers set, the layout check refuses the key first and prints the second
    // number, 22, to stdout, which is why the output is captured.
    p.layout_line_ch1 = 11;
    p.layout_line_chk3 = 22;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(build(p, &kind).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tvn log : sig fail! Ln=22 chk3=0x0 chk4 = 0x0\n");
    EXPECT_EQ(kind, tvn_sig_build_layout);

    EXPECT_TRUE(build(keyed(wide, payload), &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_sig_length);

    // A public-only key file cannot make a signature that verifies.
    EXPECT_TRUE(build(keyed(nex, payload), &kind).empty());
    EXPECT_EQ(kind, tvn_sig_build_sign);
}

TEST(SignedImage, DigestRefusesRangesOutsideTheImage) {
    std::vector<uint8_t> payload(64, 1);
    tvn_signed_image_params p;
    p.payload = payload.data();
    p.payload_size = payload.size();
    int kind = -1;
    std::vector<uint8_t> image = build(p, &kind);
    ASSERT_EQ(kind, tvn_sig_build_ok);
    uint8_t digest[32];
    // The hashed range ends at the image's last byte, so one byte less already cuts it; 63 bytes
    // cannot hold the 64-byte header.
    EXPECT_EQ(tvn_signed_image_digest(image.data(), image.size() - 1, digest), -1);
    EXPECT_EQ(tvn_signed_image_digest(image.data(), 63, digest), -1);
    image[44] = 0xFF; // hashed size far past the end
    EXPECT_EQ(tvn_signed_image_digest(image.data(), image.size(), digest), -1);
}

} // namespace
