// bl3sig and bl3sig3: the stage header, the key prefix, the 656-byte
// signature header and the payload, byte for byte; compression, encryption
// and the refusals.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "min_rsa/min_rsa.h"
#include "tool/release.h"
#include "tool/stages/bl3_sig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <lz4.h>
#include <ostream>

namespace {

constexpr size_t k_prefix = 1168;  // key prefix
constexpr size_t k_header = 656;   // signature header
// This is 1168 + 656. A stage header puts 256 bytes in front and moves the rest along, so the
// signature header then starts at 1424 instead of 1168.
constexpr size_t k_payload = 1824; // without a stage header

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return tvn_le32(b, at) | (static_cast<uint64_t>(tvn_le32(b, at + 4)) << 32);
}

std::vector<uint8_t> sha(const std::vector<uint8_t>& b, size_t at, size_t n) {
    std::vector<uint8_t> s = tvn_slice(b, at, n);
    return tvn_sha256(s.data(), s.size());
}

// Rounds signature header and payload together up to 512 bytes, then takes the 656 header bytes
// off again; 1167 is 656 + 511. For 100000 the sum 101167 rounds down to 100864, which leaves
// 100208. The result alone is therefore not a multiple of 512.
size_t padded_size(size_t payload) {
    return ((payload + 1167) & ~size_t{511}) - 656;
}

// Works on its own copy, so the caller's input stays unpadded. A smaller n would cut the data
// instead.
std::vector<uint8_t> zero_padded(std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0);
    return v;
}

// A keyed signed stage as these tests check it: 0.10 encrypts every keyed
// stage from the signature header at `at` on (the key file's last 32 bytes,
// zero IV, which the header then carries at 96); openssl decrypts it here.
std::vector<uint8_t> as_plain(std::vector<uint8_t> file, size_t at, const std::string& key_file,
                              const std::string& dir) {
    if (!tvn_release_010)
        return file;
    std::vector<uint8_t> key_bytes = tvn_read_bytes(key_file);
    // Both kinds of key file used here, the package and a single user key, end in the AES key, so
    // the same slice works for either.
    std::vector<uint8_t> aes = tvn_slice(key_bytes, key_bytes.size() - 32, 32);
    tvn_write_bytes(dir + "/stage.enc", tvn_slice(file, at, file.size() - at));
    // -nopad is needed because the encrypted part is already whole blocks with no padding added.
    // Without it openssl would take the last block for padding and fail or drop bytes.
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                                     " -iv 00000000000000000000000000000000 -in stage.enc -out "
                                     "stage.dec && rm stage.enc",
                                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir + "/stage.dec");
    tvn_shell("rm -f stage.dec", dir);
    EXPECT_EQ(plain.size(), file.size() - at);
    // The decrypted header must hold the very key that opened it, which also shows that the right
    // key file was used.
    EXPECT_EQ(tvn_slice(plain, 96, 32), aes);
    // Puts the plain bytes back over the encrypted tail. What lies before `at` was never encrypted
    // and stays, so callers can go on using whole-file offsets.
    std::copy(plain.begin(), plain.end(), file.begin() + static_cast<ptrdiff_t>(at));
    return file;
}

// The bytes stand in file order, as they are compared at offset 80 of the signature header.
const std::vector<uint8_t> k_bl31_uuid = {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46,
                                          0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00};

// The key prefix of `key_file` at `at`: its record, its verifier key
// (recomputed by python3) and the key digest over N and E.
void expect_key_prefix(const std::vector<uint8_t>& file, size_t at, const std::string& key_file,
                       const std::string& dir) {
    EXPECT_EQ(0, memcmp(file.data() + at, "@KEY", 4));
    EXPECT_EQ(tvn_le32(file, at + 4), 1168u);
    // The verifier key starts 88 bytes into the prefix and fills 1036 bytes, up to 1124.
    EXPECT_EQ(tvn_le16(file, at + 24), 88);
    EXPECT_EQ(tvn_slice(file, at + 88, 1036), tvn_python_verifier_key(key_file, dir));
    // The digest covers the first 516 of the key's 1036 bytes, 88 up to 604, and fills the last 32
    // bytes of the prefix, 1136 up to 1168.
    EXPECT_EQ(tvn_slice(file, at + 1136, 32), sha(file, at + 88, 516));
}

// The keyed signature header at `at`, its signature checked with openssl.
void expect_keyed_header(const std::vector<uint8_t>& file, size_t at, uint32_t bits,
                         const std::vector<uint8_t>& payload, const std::vector<uint8_t>& uuid,
                         const std::string& pub_pem, const std::string& dir) {
    // The signature sits at the end of the header, so its start depends on the key: 656 - 128 =
    // 528 for 1024 bits, 400 for 2048 and 144 for 4096.
    const size_t sig_length = bits / 8;
    EXPECT_EQ(tvn_slice(file, at, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(0, memcmp(file.data() + at + 16, "@TVN", 4));
    EXPECT_EQ(tvn_le32(file, at + 20), 1u);
    EXPECT_EQ(le64(file, at + 24), 0u);
    // The stored size is that of the padded payload, so callers must pass the zero-padded bytes
    // and not the raw input.
    EXPECT_EQ(le64(file, at + 32), payload.size());
    EXPECT_EQ(le64(file, at + 40), 656u);
    // This digest lies inside the signed range, which is how the signature comes to cover the
    // payload although it is computed over header bytes alone.
    EXPECT_EQ(tvn_slice(file, at + 48, 32), tvn_sha256(payload.data(), payload.size()));
    EXPECT_EQ(tvn_slice(file, at + 80, 16), uuid);
    // 0.10 carries the AES key at 96 (see as_plain).
    for (size_t i = at + (tvn_release_010 ? 128 : 96); i < at + k_header - sig_length; ++i)
        ASSERT_EQ(file[i], 0) << i;
    // The signed range skips the 16 zero bytes at the front and stops where the signature begins.
    // With 2048 bits it is 640 - 256 = 384 bytes, 16 up to 400.
    EXPECT_TRUE(tvn_openssl_verify(pub_pem, tvn_slice(file, at + k_header - sig_length, sig_length),
                                   tvn_slice(file, at + 16, 640 - sig_length), dir));
    EXPECT_EQ(tvn_slice(file, at + k_header, payload.size()), payload);
}

class Bl3SigKeyed : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Bl3SigKeyed, KeyPrefixSignatureHeaderPayload) {
    const uint32_t bits = GetParam();
    tvn_temp_dir dir;
    // The root key stays at 1024 bits while the user key varies. The layout checked here depends
    // on the user key's size, not on the root's.
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, bits);
    std::vector<uint8_t> input = tvn_pattern(100000, 31);
    tvn_write_bytes(dir.file("bl31.bin"), input);
    // --skipsector and --level are accepted here but change nothing in the expected layout or
    // size.
    tvn_run_result r = tvn_run({"--bl3sig3", "--input", "bl31.bin", "--tvnuserkey", "user.pkg",
                                "--type", "bl31", "--skipsector", "1", "--level", "2"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<uint8_t> file =
        as_plain(tvn_read_bytes(dir.file("bl31.bin.sig")), k_prefix, c.package, dir.path);
    // 1824 + 100208 = 102032, written out as plain numbers so that a mistake in padded_size would
    // show up here.
    ASSERT_EQ(file.size(), 102032u);
    ASSERT_EQ(padded_size(100000), 100208u);
    expect_key_prefix(file, 0, c.user, dir.path);
    expect_keyed_header(file, k_prefix, bits, zero_padded(input, 100208), k_bl31_uuid,
                        c.user_pub_pem, dir.path);
    // 102032 - 1168 = 100864 = 197 * 512. A multiple of 512 is also whole AES blocks, so this part
    // can be encrypted without changing its length.
    EXPECT_EQ((file.size() - k_prefix) % 512, 0u);
    // The verifier key of the prefix checks the signature where it lies.
    std::vector<uint32_t> workspace(3 * 128);
    std::vector<uint8_t> digest = sha(file, k_prefix + 16, 640 - bits / 8);
    // The signature ends at 1824, where the payload starts, so its address is found by counting
    // back. The key comes from the file's own prefix at 88.
    EXPECT_EQ(rsa_verify(file.data() + 88, file.data() + k_payload - bits / 8, digest.data(),
                         workspace.data()),
              1);
}

INSTANTIATE_TEST_SUITE_P(Keys, Bl3SigKeyed, ::testing::Values(1024u, 2048u, 4096u),
                         [](const auto& info) { return "Rsa" + std::to_string(info.param); });

TEST(Bl3Sig, EachTypeWordGivesItsUuid) {
    const struct {
        const char* word;
        std::vector<uint8_t> uuid;
    } cases[] = {
        {"bl30",
         {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82,
          0x13}},
        {"bl301",
         {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab,
          0xcd}},
        {"bl31", k_bl31_uuid},
        {"bl32",
         {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e,
          0x38}},
        {"bl33",
         {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6,
          0xe4}},
    };
    tvn_temp_dir dir;
    // No package is made here, so this also covers a user key that signs by itself and supplies
    // the AES key on 0.10.
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(key.ned, dir.file("user.ned"));
    std::vector<uint8_t> input = tvn_pattern(3000, 7);
    tvn_write_bytes(dir.file("s.bin"), input);
    for (const auto& tc : cases) {
        // Adds the type word to any failure inside the loop, including those raised in the
        // helpers.
        SCOPED_TRACE(tc.word);
        // All rounds write to the same s.sig, so from the second round on the run replaces an
        // existing output.
        tvn_run_result r = tvn_run({"--bl3sig", "--input", "s.bin", "--userkey", "user.ned",
                                    "--type", tc.word, "--output", "s.sig"},
                                   dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> file =
            as_plain(tvn_read_bytes(dir.file("s.sig")), k_prefix, dir.file("user.ned"), dir.path);
        expect_key_prefix(file, 0, dir.file("user.ned"), dir.path);
        expect_keyed_header(file, k_prefix, 1024, zero_padded(input, padded_size(3000)), tc.uuid,
                            key.pub_pem, dir.path);
    }
}

TEST(Bl3Sig, UnkeyedCarriesTheDigestAlone) {
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(5000, 9);
    tvn_write_bytes(dir.file("s.bin"), input);
    // No key file exists, so no type is needed and the name ends in ".pkg".
    tvn_run_result r =
        tvn_run({"--bl3sig", "--input", "s.bin", "--tvnuserkey", "nosuch.pkg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // Read without as_plain, because an unkeyed stage is left unencrypted in both releases.
    std::vector<uint8_t> file = tvn_read_bytes(dir.file("s.bin.pkg"));
    const size_t n = padded_size(5000);
    ASSERT_EQ(file.size(), k_payload + n);
    // With no key the prefix keeps its full 1168 bytes, so later offsets do not move. Only the
    // magic and three small fields are set. The field at 4 is 48 here, against 1168 in a keyed
    // prefix.
    std::vector<uint8_t> bare(k_prefix, 0);
    memcpy(bare.data(), "@KEY", 4);
    bare[4] = 48;
    bare[8] = 1;
    bare[10] = 48;
    EXPECT_EQ(tvn_slice(file, 0, k_prefix), bare);
    EXPECT_EQ(0, memcmp(file.data() + 1184, "@TVN", 4));
    EXPECT_EQ(le64(file, 1200), n);
    EXPECT_EQ(tvn_slice(file, 1216, 32), sha(file, k_payload, n));
    // The range starts at 1248, which is 1168 + 80, so the place of the UUID must be zero too:
    // without a key no type was given.
    for (size_t i = 1248; i < 1792; ++i)
        ASSERT_EQ(file[i], 0) << i;
    // A SHA-256 digest takes the signature's place at the end of the header, 1824 - 32 = 1792. It
    // covers the range a signature would: 1184 up to 1792, or 640 - 32 = 608 bytes.
    EXPECT_EQ(tvn_slice(file, 1792, 32), sha(file, 1184, 608));
    EXPECT_EQ(tvn_slice(file, k_payload, n), zero_padded(input, n));
}

TEST(Bl3Sig, StagePrefixBecomesTheStageHeader) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> input = tvn_pattern(2000, 17);
    // Read in little-endian order these bytes are 0x12348765, the value checked at offset 48
    // below. An input that starts with them is taken to have a 512-byte stage prefix.
    const uint8_t marker[4] = {0x65, 0x87, 0x34, 0x12};
    memcpy(input.data(), marker, 4);
    tvn_write_bytes(dir.file("bl33.bin"), input);
    tvn_run_result r =
        tvn_run({"--bl3sig3", "--input", "bl33.bin", "--tvnuserkey", "user.pkg", "--type", "bl33"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> file =
        as_plain(tvn_read_bytes(dir.file("bl33.bin.sig")), 256 + k_prefix, c.package, dir.path);
    // The 512-byte prefix is not part of the payload: 2000 - 512 = 1488 bytes remain, padded to
    // 1904. The file is then 256 + 1168 + 656 + 1904 = 3984 bytes.
    const size_t n = padded_size(1488);
    ASSERT_EQ(file.size(), 256 + k_prefix + k_header + n);
    EXPECT_EQ(0, memcmp(file.data(), "BL3X-HDR", 8));
    EXPECT_EQ(tvn_le32(file, 8), 0u);
    EXPECT_EQ(tvn_le32(file, 12), 256u);
    // The load words, from prefix offsets 8, 16, 32 (u64) and 24, 40 (u32).
    EXPECT_EQ(tvn_slice(file, 16, 8), tvn_slice(input, 8, 8));
    EXPECT_EQ(tvn_slice(file, 24, 8), tvn_slice(input, 16, 8));
    EXPECT_EQ(tvn_slice(file, 32, 8), tvn_slice(input, 32, 8));
    EXPECT_EQ(tvn_slice(file, 40, 4), tvn_slice(input, 24, 4));
    EXPECT_EQ(tvn_slice(file, 44, 4), tvn_slice(input, 40, 4));
    EXPECT_EQ(tvn_le32(file, 48), 0x12348765u);
    // The first 80 prefix bytes are also copied unchanged to 48 up to 128, marker included, so the
    // load words appear twice in the stage header.
    EXPECT_EQ(tvn_slice(file, 48, 80), tvn_slice(input, 0, 80));
    EXPECT_EQ(tvn_slice(file, 128, 128), std::vector<uint8_t>(128, 0));
    expect_key_prefix(file, 256, c.user, dir.path);
    std::vector<uint8_t> payload = zero_padded(tvn_slice(input, 512, 1488), n);
    // The UUID is taken from the file and just its first byte is checked. The complete value for
    // bl33 is compared in EachTypeWordGivesItsUuid.
    std::vector<uint8_t> bl33_uuid = tvn_slice(file, 256 + k_prefix + 80, 16);
    EXPECT_EQ(bl33_uuid[0], 0xd6);
    expect_keyed_header(file, 256 + k_prefix, 2048, payload, bl33_uuid, c.user_pub_pem, dir.path);
    // Counted from the signature header at 1424, not from the file's start: 3984 - 1424 = 2560 = 5
    // * 512.
    EXPECT_EQ((file.size() - 1424) % 512, 0u);
}

// The LZ4C form at `at`: header fields and digests, and the data expands
// back to the input.
void expect_lz4c(const std::vector<uint8_t>& file, size_t at, const std::vector<uint8_t>& input,
                 bool stamped) {
    EXPECT_EQ(0, memcmp(file.data() + at, "LZ4C", 4));
    // The magic appears a second time in the last 4 of the 96 bytes that the header digest covers.
    // With the 32-byte digest after them the header comes to the 128 bytes stated at offset 6.
    EXPECT_EQ(0, memcmp(file.data() + at + 92, "LZ4C", 4));
    EXPECT_EQ(tvn_le16(file, at + 4), 0);
    EXPECT_EQ(tvn_le16(file, at + 6), 128);
    EXPECT_EQ(tvn_le32(file, at + 8), input.size());
    const uint32_t packed = tvn_le32(file, at + 12);
    // The digest is that of the uncompressed input, so it can be checked only after expanding the
    // data.
    EXPECT_EQ(tvn_slice(file, at + 16, 32), tvn_sha256(input.data(), input.size()));
    EXPECT_EQ(tvn_slice(file, at + 96, 32), sha(file, at, 96));
    // 17 bytes hold 16 characters and a closing zero. The 11 random bytes at 80 end at 91, right
    // before the second magic at 92.
    std::vector<uint8_t> stamp = tvn_slice(file, at + 48, 17);
    std::vector<uint8_t> random = tvn_slice(file, at + 80, 11);
    if (stamped) {
        EXPECT_EQ(stamp[16], 0);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_TRUE(isdigit(stamp[i]) || stamp[i] == ':') << i;
        // Random bytes could in principle all be zero, but for 88 bits the chance is far too small
        // to matter.
        EXPECT_NE(random, std::vector<uint8_t>(11, 0));
    } else {
        EXPECT_EQ(stamp, std::vector<uint8_t>(17, 0));
        EXPECT_EQ(random, std::vector<uint8_t>(11, 0));
    }
    std::vector<uint8_t> out(input.size());
    // The packed size comes from the file under test, so it is checked before use; otherwise the
    // decoder could read beyond the buffer. Being an ASSERT, it stops the helper here.
    ASSERT_LE(at + 128 + packed, file.size());
    // Returns the number of bytes decoded, or a negative value on damaged data. The output buffer
    // is exactly as long as the input, so data that expands to more fails too.
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + at + 128),
                                  reinterpret_cast<char*>(out.data()), static_cast<int>(packed),
                                  static_cast<int>(out.size()));
    EXPECT_EQ(got, static_cast<int>(input.size()));
    EXPECT_EQ(out, input);
}

struct lz4_case {
    const char* name;
    bool text;
    size_t size;
};

void PrintTo(const lz4_case& c, std::ostream* os) {
    *os << c.name;
}

class Bl3SigCompress : public ::testing::TestWithParam<lz4_case> {};

TEST_P(Bl3SigCompress, Lz4cHeaderAndData) {
    const lz4_case& lc = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> input;
    if (lc.text) {
        std::string line = "tvn stage text that compresses well, line after line\n";
        // Adds whole lines until the size is reached, and the resize then cuts the last one. 50001
        // bytes therefore end in the middle of a line.
        while (input.size() < lc.size)
            input.insert(input.end(), line.begin(), line.end());
        input.resize(lc.size);
    } else {
        input = tvn_pattern(lc.size, 3);
    }
    tvn_write_bytes(dir.file("s.bin"), input);
    tvn_run_result r = tvn_run({"--bl3sig", "--input", "s.bin", "--tvnuserkey", "user.pkg",
                                "--type", "bl32", "--compress", "lz4hc"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> file =
        as_plain(tvn_read_bytes(dir.file("s.bin.sig")), k_prefix, c.package, dir.path);
    // The compressed size is not known beforehand, so the payload size is read from the signature
    // header, at 1168 + 32 = 1200. The next checks then tie it to the file size and to the packed
    // size.
    const size_t n = le64(file, 1200);
    ASSERT_EQ(file.size(), k_payload + n);
    const size_t packed = tvn_le32(file, k_payload + 12);
    // What gets padded is the 128-byte LZ4C header together with the packed data, not the input.
    EXPECT_EQ(n, padded_size(128 + packed));
    // Only the repetitive text must shrink. For the pattern input the packed size is left open,
    // since LZ4 output can even be slightly larger than its input.
    if (lc.text) {
        EXPECT_LT(packed, input.size() / 4);
    }
    expect_lz4c(file, k_payload, input, true);
    // The padding begins straight after the packed data and must be zero up to the end of the
    // file.
    for (size_t i = k_payload + 128 + packed; i < file.size(); ++i)
        ASSERT_EQ(file[i], 0) << i;
    // Passing the file's own UUID back makes that comparison pass by itself. This test is about
    // compression, and the type words have their own test.
    std::vector<uint8_t> uuid = tvn_slice(file, 1248, 16);
    expect_keyed_header(file, k_prefix, 2048, tvn_slice(file, k_payload, n), uuid, c.user_pub_pem,
                        dir.path);
}

// 300000 bytes is well beyond the 64 KiB that an LZ4 match can reach back, and 1000 bytes gives a
// payload of little more than a single small block.
INSTANTIATE_TEST_SUITE_P(Inputs, Bl3SigCompress,
                         ::testing::Values(lz4_case{"Text", true, 50001},
                                           lz4_case{"Random300000", false, 300000},
                                           lz4_case{"Random1000", false, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bl3Sig, Lz4FixIsRepeatable) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = tvn_pattern(20000, 5);
    tvn_write_bytes(dir.file("s.bin"), input);
    std::vector<std::vector<uint8_t>> files;
    for (const char* word : {"lz4-fix", "lz4-fix", "lz4", "lz4"}) {
        // The count of files read so far names the next output: s.0 and s.1 are the "lz4-fix"
        // runs, s.2 and s.3 the "lz4" ones.
        std::string out = std::string("s.") + std::to_string(files.size());
        tvn_run_result r = tvn_run({"--bl3sig", "--input", "s.bin", "--tvnuserkey", "user.pkg",
                                    "--type", "bl31", "--compress", word, "--output", out},
                                   dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        files.push_back(
            as_plain(tvn_read_bytes(dir.file(out)), k_prefix, dir.file("user.pkg"), dir.path));
    }
    // "lz4-fix" leaves the time stamp and the random bytes zero, which is what makes two runs
    // comparable. "lz4" fills both.
    expect_lz4c(files[0], k_payload, input, false);
    expect_lz4c(files[2], k_payload, input, true);
    // Only the key record's time stamp differs.
    ASSERT_EQ(files[0].size(), files[1].size());
    for (size_t i = 0; i < files[0].size(); ++i) {
        // The skipped bytes 32 up to 48 lie in the key prefix, before the signed range that starts
        // at 1184, so a different time there does not alter the signature. The signature is
        // compared as well, so signing the same bytes twice must give the same result.
        if (i < 32 || i >= 48) {
            ASSERT_EQ(files[0][i], files[1][i]) << i;
        }
    }
    // With "lz4" the random bytes of the LZ4C header differ.
    EXPECT_NE(tvn_slice(files[2], k_payload + 80, 11), tvn_slice(files[3], k_payload + 80, 11));
}

// The userkey signs, and the prefix names it, so the prefix's key checks
// the signature.
TEST(Bl3Sig, UserKeySignsAndIsInThePrefix) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    // This key differs in size from the package's, 1024 bits against 2048. If the package's key
    // signed by mistake, the signature would also start at another place.
    const tvn_fixture_key& other = tvn_fixture_rsa_key(1024, 0x10001, 2);
    tvn_copy_file(other.ned, dir.file("other.ned"));
    std::vector<uint8_t> input = tvn_pattern(4000, 12);
    tvn_write_bytes(dir.file("s.bin"), input);
    tvn_run_result r = tvn_run({"--bl3sig3", "--input", "s.bin", "--tvnuserkey", "user.pkg",
                                "--userkey", "other.ned", "--type", "bl31"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // With both options given, the AES key too comes from the user key file and not from the
    // package.
    std::vector<uint8_t> file =
        as_plain(tvn_read_bytes(dir.file("s.bin.sig")), k_prefix, dir.file("other.ned"), dir.path);
    expect_key_prefix(file, 0, dir.file("other.ned"), dir.path);
    expect_keyed_header(file, k_prefix, 1024, zero_padded(input, padded_size(4000)), k_bl31_uuid,
                        other.pub_pem, dir.path);
}

// The package signing road asks for encryption: everything from the
// signature header on decrypts with the package's AES key and a zero IV.
TEST(Bl3SigFile, EnableEncryptsFromTheSignatureHeader) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> input = tvn_pattern(10000, 14);
    // The worker is called in this process and not through tvn_run, which is given the directory
    // to run in, so it needs full paths.
    std::string in = dir.file("s.bin"), out = dir.file("s.enc");
    tvn_write_bytes(in, input);
    const char* options[tvn_bl3_option_slots] = {};
    options[tvn_bl3_opt_input] = in.c_str();
    options[tvn_bl3_opt_tvnuserkey] = c.package.c_str();
    options[tvn_bl3_opt_output] = out.c_str();
    options[tvn_bl3_opt_type] = "bl32";
    options[tvn_bl3_opt_aes] = "enable";
    ASSERT_EQ(tvn_bl3_sig_file_v3(options), 0);
    std::vector<uint8_t> file = tvn_read_bytes(out);
    const size_t n = padded_size(10000);
    ASSERT_EQ(file.size(), k_payload + n);
    expect_key_prefix(file, 0, c.user, dir.path);

    // Here the AES key is read at its fixed offset in the package, 6944, while as_plain counts 32
    // bytes back from the end.
    std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(c.package), 6944, 32);
    // Cutting at 1168 leaves the key prefix out. It was already checked in plain form above, which
    // shows that encryption begins behind it.
    tvn_write_bytes(dir.file("tail.enc"), tvn_slice(file, k_prefix, file.size() - k_prefix));
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                                     " -iv 00000000000000000000000000000000 -in tail.enc -out "
                                     "tail.dec",
                                 dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir.file("tail.dec"));
    ASSERT_EQ(plain.size(), k_header + n);
    EXPECT_EQ(tvn_slice(plain, 96, 32), aes);
    EXPECT_EQ(tvn_slice(plain, 128, 16), std::vector<uint8_t>(16, 0));
    // The signature covers the header with the AES key in it.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(plain, k_header - 256, 256),
                                   tvn_slice(plain, 16, 384), dir.path));
    EXPECT_EQ(tvn_slice(plain, 48, 32), sha(plain, k_header, n));
    EXPECT_EQ(tvn_slice(plain, k_header, n), zero_padded(input, n));

    // Unkeyed, "enable" encrypts nothing; bl3sig leaves the key out.
    options[tvn_bl3_opt_tvnuserkey] = nullptr;
    // The call writes to the same output path again, so the magic read next comes from this run.
    // Finding it at 1184 without decrypting shows that the file is plain.
    ASSERT_EQ(tvn_bl3_sig_file_v3(options), 0);
    EXPECT_EQ(0, memcmp(tvn_read_bytes(out).data() + 1184, "@TVN", 4));
    options[tvn_bl3_opt_tvnuserkey] = c.package.c_str();
    options[tvn_bl3_opt_aes] = "";
    ASSERT_EQ(tvn_bl3_sig_file_v3(options), 0);
    // 0.10 encrypts a keyed stage without being asked, so its header still carries the key. In the
    // other release the 32 bytes stay zero.
    EXPECT_EQ(
        tvn_slice(as_plain(tvn_read_bytes(out), k_prefix, c.package, dir.path), 1168 + 96, 32),
        tvn_release_010 ? aes : std::vector<uint8_t>(32, 0));
}

// With a stage prefix the stage header and the key prefix stay plain and the
// encryption starts at 1424.
TEST(Bl3SigBytes, EnableWithAStagePrefixEncryptsFrom1424) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = tvn_pattern(3000, 19);
    const uint8_t marker[4] = {0x65, 0x87, 0x34, 0x12};
    memcpy(input.data(), marker, 4);
    const char* options[tvn_bl3_option_slots] = {};
    options[tvn_bl3_opt_tvnuserkey] = c.package.c_str();
    options[tvn_bl3_opt_type] = "bl31";
    options[tvn_bl3_opt_aes] = "enable";
    std::vector<uint8_t> file;
    ASSERT_EQ(tvn_bl3_sig_bytes_v3(options, input, file), 0);
    // 3000 - 512 = 2488 bytes of payload are padded to 2928, since 2488 + 1167 = 3655 rounds down
    // to 3584, less 656.
    const size_t n = padded_size(3000 - 512);
    ASSERT_EQ(file.size(), 256 + k_prefix + k_header + n);
    EXPECT_EQ(0, memcmp(file.data(), "BL3X-HDR", 8));
    EXPECT_EQ(tvn_slice(file, 48, 80), tvn_slice(input, 0, 80));
    expect_key_prefix(file, 256, c.user, dir.path);

    std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(c.package), 6944, 32);
    // 1424 is the 256-byte stage header plus the 1168-byte key prefix. In this in-memory result
    // both were just checked without decrypting.
    tvn_write_bytes(dir.file("tail.enc"), tvn_slice(file, 1424, file.size() - 1424));
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                                     " -iv 00000000000000000000000000000000 -in tail.enc -out "
                                     "tail.dec",
                                 dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir.file("tail.dec"));
    ASSERT_EQ(plain.size(), k_header + n);
    EXPECT_EQ(0, memcmp(plain.data() + 16, "@TVN", 4));
    EXPECT_EQ(tvn_slice(plain, 96, 32), aes);
    // A 1024-bit signature takes 128 bytes and starts at 528, so the signed range is 16 up to 528,
    // 512 bytes.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(plain, k_header - 128, 128),
                                   tvn_slice(plain, 16, 512), dir.path));
    EXPECT_EQ(tvn_slice(plain, k_header, n), zero_padded(tvn_slice(input, 512, 2488), n));
}

TEST(Bl3SigBytes, InMemoryWorker) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = tvn_pattern(700, 4);
    const char* options[tvn_bl3_option_slots] = {};
    options[tvn_bl3_opt_tvnuserkey] = c.package.c_str();
    options[tvn_bl3_opt_type] = "bl30";
    std::vector<uint8_t> out;
    ASSERT_EQ(tvn_bl3_sig_bytes_v3(options, input, out), 0);
    // 700 bytes are padded to 880, which gives 1824 + 880 = 2704 bytes in all.
    ASSERT_EQ(out.size(), k_payload + padded_size(700));
    std::vector<uint8_t> plain = as_plain(out, k_prefix, c.package, dir.path);
    // Offset 1248 is the UUID's place, 1168 + 80, and 0x97 is the first byte expected for bl30.
    EXPECT_EQ(plain[1248], 0x97);
    expect_keyed_header(plain, k_prefix, 1024, zero_padded(input, padded_size(700)),
                        tvn_slice(plain, 1248, 16), c.user_pub_pem, dir.path);
    options[tvn_bl3_opt_type] = "bl34";
    EXPECT_EQ(tvn_bl3_sig_bytes_v3(options, input, out), 18843);
    // The earlier call had filled out, so a refused call must empty it and not leave the old stage
    // there.
    EXPECT_TRUE(out.empty());
    // The type is still "bl34" from the call before, so getting 1829 and not 18843 shows that an
    // empty input is noticed before an unknown type.
    EXPECT_EQ(tvn_bl3_sig_bytes_v3(options, {}, out), 1829);
    const char* none[tvn_bl3_option_slots] = {};
    EXPECT_EQ(tvn_bl3_sig_file_v3(none), 18570);
}

using refusal_case = tvn_refusal_case;

class Bl3SigRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Bl3SigRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_make_signer_refusal_dir(dir);
    tvn_write_text(dir.file("user.txt"), "not a key\n");
    tvn_write_bytes(dir.file("s.bin"), tvn_pattern(3000, 6));
    // This input is nothing but a marked 512-byte prefix. Taking the prefix off leaves no payload,
    // so the StagePrefixAlone case expects 1829, the same code as for an empty file.
    std::vector<uint8_t> marked = tvn_pattern(512, 6);
    marked[0] = 0x65;
    marked[1] = 0x87;
    marked[2] = 0x34;
    marked[3] = 0x12;
    tvn_write_bytes(dir.file("marked.bin"), marked);
    tvn_write_bytes(dir.file("empty.bin"), {});
    // The helper gets the status and text of the case and the prepared directory, so files a case
    // needs have to be written before this call.
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// "BL31" in capitals counts as an unknown type, so type words are matched by exact case. The
// output "./s.bin" is refused for the input "s.bin", so the same file is recognised under another
// spelling of its path; bl40sig, by contrast, may write over its input. Key files that fail to
// load give small negative codes, -1 or -2, instead of one of the stage's own numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl3SigRefusal,
    ::testing::Values(
        refusal_case{"Bl3SigTooFewArguments", {"--bl3sig", "--input=s.bin"}, 18484, ""},
        refusal_case{"Bl3Sig3TooFewArguments", {"--bl3sig3", "--input=s.bin"}, 18981, ""},
        refusal_case{"Bl3SigMissingInput",
                     {"--bl3sig", "--input", "nosuch", "--output", "out.bin"},
                     18512,
                     ""},
        refusal_case{
            "Bl3SigNoInput", {"--bl3sig", "--output", "out.bin", "--type", "bl31"}, 18512, ""},
        refusal_case{"Bl3Sig3MissingInput",
                     {"--bl3sig3", "--input", "nosuch", "--output", "out.bin"},
                     19008,
                     ""},
        refusal_case{"MissingOptionValue",
                     {"--bl3sig3", "--input", "s.bin", "--output", "out.bin", "--type"},
                     -1,
                     ""},
        refusal_case{
            "KeyedWithoutType",
            {"--bl3sig3", "--input", "s.bin", "--tvnuserkey", "user.pkg", "--output", "out.bin"},
            18817,
            ""},
        refusal_case{"KeyedWithUnknownType",
                     {"--bl3sig3", "--input", "s.bin", "--userkey", "user.ned", "--type", "BL31",
                      "--output", "out.bin"},
                     18843,
                     ""},
        refusal_case{"PublicOnlyKey",
                     {"--bl3sig", "--input", "s.bin", "--userkey", "user.nex", "--type", "bl31",
                      "--output", "out.bin"},
                     18589,
                     ""},
        // A text key file whose first line is no number: the loader's code.
        refusal_case{"TextKeyThatDoesNotLoad",
                     {"--bl3sig", "--input", "s.bin", "--tvnuserkey", "user.txt", "--type", "bl31",
                      "--output", "out.bin"},
                     -2,
                     ""},
        refusal_case{"KeyWithoutKeyRecord",
                     {"--bl3sig3", "--input", "s.bin", "--userkey", "short.ned", "--type", "bl31",
                      "--output", "out.bin"},
                     -1,
                     ""},
        refusal_case{
            "EmptyInput", {"--bl3sig", "--input", "empty.bin", "--output", "out.bin"}, 1829, ""},
        refusal_case{"StagePrefixAlone",
                     {"--bl3sig3", "--input", "marked.bin", "--tvnuserkey", "user.pkg", "--type",
                      "bl31", "--output", "out.bin"},
                     1829,
                     ""},
        refusal_case{
            "InputNotReadable", {"--bl3sig", "--input", ".", "--output", "out.bin"}, 18575, ""},
        refusal_case{"OutputIsTheInput",
                     {"--bl3sig3", "--input", "s.bin", "--tvnuserkey", "user.pkg", "--type", "bl31",
                      "--output", "./s.bin"},
                     18581,
                     ""},
        refusal_case{"OutputIsThePackage",
                     {"--bl3sig", "--input", "s.bin", "--tvnuserkey", "user.pkg", "--type", "bl31",
                      "--output", "user.pkg"},
                     18581,
                     ""},
        refusal_case{"OutputIsTheUserKey",
                     {"--bl3sig", "--input", "s.bin", "--userkey", "user.ned", "--type", "bl31",
                      "--output", "user.ned"},
                     18581,
                     ""},
        refusal_case{
            "OutputIsADirectory", {"--bl3sig", "--input", "s.bin", "--output", "."}, 18581, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
