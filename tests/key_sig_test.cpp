// keysig and keysig3: the signed key matrix, byte for byte, and the
// refusals that leave nothing behind.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace {

// Runs the tool as a child process in temporary directories and compares the file it writes with
// offsets, hashes and signatures worked out separately. Fixture keys are copied in under short
// names, the tool signs, and the result is read back and cut into slices. Python supplies the
// expected verifier keys, whose SHA-256 values must fill the two matrices, and openssl judges the
// signature. A shared matrix checker serves the layout tests, while the refusal tests hand their
// cases to a common helper. The output size is asserted before any slicing, because the later
// checks index the bytes directly.
constexpr size_t k_size = 2264;
// Offsets stored inside the image count from here, so a file offset is the stored value plus 16.
// The whole file is 16 + 2248 = 2264 bytes.
constexpr size_t k_image = 16;
// Image offset 1832 plus 16. The user matrix follows 208 bytes later and ends exactly at k_size:
// 2056 + 208 = 2264.
constexpr size_t k_root_matrix = 1848;
constexpr size_t k_user_matrix = 2056;

// Names only the first root and user key, so the other three entries of each matrix exercise the
// default.
std::vector<std::string> keysig_args(const char* word, const std::string& root,
                                     const std::string& user, const std::string& signer,
                                     const std::string& output) {
    return {word, "--rkey1", root, "--ukey1", user, "--skey", signer, "--output", output};
}

// A key matrix of four hash records carrying the given key hashes.
void expect_matrix(const std::vector<uint8_t>& file, size_t at,
                   const std::vector<std::vector<uint8_t>>& hashes, uint8_t hash_type) {
    // The file must reach at least 208 bytes past the start and four hashes must be given, as
    // nothing here checks either.
    EXPECT_EQ(0, memcmp(file.data() + at, "@KMX", 4));
    EXPECT_EQ(file[at + 4], 1);
    EXPECT_EQ(tvn_le16(file, at + 6), 16);
    // A 16-byte header and four 48-byte records: 16 + 4 * 48 = 208.
    EXPECT_EQ(tvn_le32(file, at + 8), 208u);
    EXPECT_EQ(file[at + 12], 4);
    EXPECT_EQ(file[at + 13], 48);
    for (size_t i = 0; i < 4; ++i) {
        // For the root matrix at 1848 the last record starts at 1848 + 16 + 144 = 2008. Its hash
        // fills 2024 to 2055, right up to the user matrix.
        size_t e = at + 16 + 48 * i;
        EXPECT_EQ(0, memcmp(file.data() + e, "@KEY", 4)) << i;
        EXPECT_EQ(tvn_le32(file, e + 4), 48u) << i;
        EXPECT_EQ(file[e + 9], hash_type) << i;
        EXPECT_EQ(tvn_hex(tvn_slice(file, e + 16, 32)), tvn_hex(hashes[i])) << i;
    }
}

// One signer size with the values expected for it: the key type stored in the header and key
// record, and the four-character tag of the record.
struct signer_case {
    uint32_t bits;
    uint8_t key_type;
    const char* tag;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// signer_case. Without it a failing case is shown as raw bytes.
void PrintTo(const signer_case& c, std::ostream* os) {
    *os << c.bits << " bits";
}

class KeySigSigner : public ::testing::TestWithParam<signer_case> {};

TEST_P(KeySigSigner, SignedKeyMatrixLayoutAndSignature) {
    const signer_case& sc = GetParam();
    const size_t sig_length = sc.bits / 8;
    const tvn_fixture_key& root = tvn_fixture_rsa_key(sc.bits, 0x10001, 0);
    // The user key stays at 1024 bits for every signer, so its hash type is always 5. The last
    // argument picks another key, which keeps the two matrices different even when the root key
    // has 1024 bits too.
    const tvn_fixture_key& user = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_temp_dir dir;
    tvn_copy_file(root.ned, dir.file("r.ned"));
    tvn_copy_file(user.ned, dir.file("u.ned"));

    tvn_run_result r =
        tvn_run(keysig_args("--keysig3", "r.ned", "u.ned", "r.ned", "m.bin"), dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<uint8_t> m = tvn_read_bytes(dir.file("m.bin"));
    ASSERT_EQ(m.size(), k_size);
    // The listing comes before the Python and openssl helpers are given this directory, so it
    // shows what the tool alone left there.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"m.bin", "r.ned", "u.ned"}));

    EXPECT_EQ(tvn_hex(tvn_slice(m, 0, 16)), std::string(32, '0'));
    // Header of the signed image.
    EXPECT_EQ(0, memcmp(m.data() + k_image, "@TVN", 4));
    // The image length leaves out the 16 zero bytes in front: 2264 - 16 = 2248.
    EXPECT_EQ(tvn_le32(m, 20), 2248u);
    EXPECT_EQ(m[24], 64);
    EXPECT_EQ(m[25], 0); // signer is root key 0
    EXPECT_EQ(m[26], 1);
    EXPECT_EQ(m[27], 1);
    EXPECT_EQ(tvn_le32(m, 28), 0u);
    EXPECT_EQ(tvn_le32(m, 32), 1u);  // signature type
    EXPECT_EQ(tvn_le32(m, 36), 64u); // signature offset
    EXPECT_EQ(tvn_le32(m, 40), 512u);
    // Hashing resumes right behind the signature proper, not behind its 512-byte area, so the zero
    // filling is signed as well. For 1024 bits this is 64 + 128 = 192.
    EXPECT_EQ(tvn_le32(m, 44), 64u + sig_length); // hash start
    EXPECT_EQ(tvn_le32(m, 48), sc.key_type);
    // The key section starts behind the header and the full signature area, 64 + 512 = 576, and
    // its 1256 bytes reach the matrices at 1832.
    EXPECT_EQ(tvn_le32(m, 52), 576u);
    EXPECT_EQ(tvn_le32(m, 56), 1256u);
    // What is left from the hash start to the image end. For 1024 bits that is 2184 - 128 = 2056,
    // and 192 + 2056 = 2248.
    EXPECT_EQ(tvn_le32(m, 60), 2184u - sig_length);
    EXPECT_EQ(tvn_le32(m, 64), 0u);
    EXPECT_EQ(tvn_le32(m, 68), 1832u);
    EXPECT_EQ(tvn_le32(m, 72), 416u);
    EXPECT_EQ(tvn_le32(m, 76), 0u);
    // Behind the signature proper the area is zero.
    for (size_t i = 80 + sig_length; i < 592; ++i)
        ASSERT_EQ(m[i], 0) << i;

    // The signer's key record and blob.
    EXPECT_EQ(0, memcmp(m.data() + 592, "@KEY", 4));
    // A 48-byte record header plus the 1076-byte blob. The record therefore ends at file offset
    // 592 + 1124 = 1716, where the zero filling begins.
    EXPECT_EQ(tvn_le32(m, 596), 1124u);
    EXPECT_EQ(m[601], sc.key_type);
    EXPECT_EQ(0, memcmp(m.data() + 604, sc.tag, 4));
    EXPECT_EQ(m[608], 5);
    // Relative to the image: file offset 624 + 16 = 640, directly behind the 48-byte record
    // header.
    EXPECT_EQ(tvn_le16(m, 612), 624);  // base
    EXPECT_EQ(tvn_le16(m, 614), 1076); // blob length
    // The verifier key lies 40 bytes into the blob, 624 + 40 = 664, which is file offset 680.
    EXPECT_EQ(tvn_le16(m, 616), 664);  // verifier key, image offset
    EXPECT_EQ(tvn_le16(m, 618), 1036);
    std::vector<uint8_t> verifier = tvn_python_verifier_key(root.ned, dir.path);
    ASSERT_EQ(verifier.size(), 1036u);
    EXPECT_EQ(tvn_hex(tvn_slice(m, 680, 1036)), tvn_hex(verifier));
    // The last word of the verifier key, at 680 + 1032, counts the 32-bit words of the modulus:
    // 32, 64 or 128.
    EXPECT_EQ(tvn_le32(m, 1712), sig_length / 4);
    for (size_t i = 1716; i < k_root_matrix; ++i)
        ASSERT_EQ(m[i], 0) << i;

    // Both key matrices: four equal entries each (keys left out default to the first).
    std::vector<uint8_t> root_hash = tvn_sha256(verifier.data(), verifier.size());
    std::vector<uint8_t> user_vk = tvn_python_verifier_key(user.ned, dir.path);
    std::vector<uint8_t> user_hash = tvn_sha256(user_vk.data(), user_vk.size());
    // The hash type follows the key size: types 1, 2 and 3 give 5, 6 and 7.
    expect_matrix(m, k_root_matrix, {root_hash, root_hash, root_hash, root_hash}, 4 + sc.key_type);
    expect_matrix(m, k_user_matrix, {user_hash, user_hash, user_hash, user_hash}, 5);

    // The signature, checked by openssl over the header and everything behind it.
    std::vector<uint8_t> data = tvn_slice(m, k_image, 64);
    // Everything but the signature is signed. For 1024 bits this part starts at file offset 208
    // and runs 2056 bytes to the end of the file.
    std::vector<uint8_t> rest = tvn_slice(m, k_image + 64 + sig_length, 2248 - 64 - sig_length);
    data.insert(data.end(), rest.begin(), rest.end());
    // Ties the shared helper to the range cut by hand here, since the signer index test relies on
    // the helper alone.
    EXPECT_EQ(tvn_hex(data), tvn_hex(tvn_image_signed_bytes(m, k_image)));
    EXPECT_TRUE(tvn_openssl_verify(root.pub_pem, tvn_slice(m, 80, sig_length), data, dir.path));
    // The last byte belongs to the fourth user hash, so a failing check proves that the signature
    // reaches to the very end of the file.
    rest[rest.size() - 1] ^= 1;
    data = tvn_slice(m, k_image, 64);
    data.insert(data.end(), rest.begin(), rest.end());
    EXPECT_FALSE(tvn_openssl_verify(root.pub_pem, tvn_slice(m, 80, sig_length), data, dir.path));

    // A second run (keysig this time) gives the same matrices.
    r = tvn_run(keysig_args("--keysig", "r.ned", "u.ned", "r.ned", "m2.bin"), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> m2 = tvn_read_bytes(dir.file("m2.bin"));
    ASSERT_EQ(m2.size(), k_size);
    // 416 bytes cover both matrices, 2 * 208. Together with the first 80 bytes, the prefix and
    // header, this leaves the signature and the key section uncompared.
    EXPECT_EQ(tvn_hex(tvn_slice(m2, k_root_matrix, 416)),
              tvn_hex(tvn_slice(m, k_root_matrix, 416)));
    EXPECT_EQ(tvn_hex(tvn_slice(m2, 0, 80)), tvn_hex(tvn_slice(m, 0, 80)));
}

// The generated names, such as Rsa1024, must be unique and free of spaces and punctuation, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Signers, KeySigSigner,
                         ::testing::Values(signer_case{1024, 1, "R1SA"},
                                           signer_case{2048, 2, "R2SA"},
                                           signer_case{4096, 3, "R4SA"}),
                         [](const auto& info) { return "Rsa" + std::to_string(info.param.bits); });

// Three different keys make a swapped or wrongly defaulted entry visible, which four equal hashes
// could not show.
TEST(KeySig, SignerIndexAndEntriesInOptionOrder) {
    tvn_temp_dir dir;
    const char* names[3] = {"a.ned", "b.ned", "c.ned"};
    std::vector<std::vector<uint8_t>> hashes;
    for (int i = 0; i < 3; ++i) {
        const tvn_fixture_key& k = tvn_fixture_rsa_key(1024, 0x10001, i);
        tvn_copy_file(k.ned, dir.file(names[i]));
        std::vector<uint8_t> vk = tvn_python_verifier_key(k.ned, dir.path);
        hashes.push_back(tvn_sha256(vk.data(), vk.size()));
    }
    const tvn_fixture_key& c = tvn_fixture_rsa_key(1024, 0x10001, 2);
    tvn_run_result r = tvn_run({"--keysig3", "--rkey1", "a.ned", "--rkey2", "b.ned", "--rkey3",
                                "c.ned", "--ukey1", "b.ned", "--ukey3", "c.ned", "--skey", "c.ned",
                                "--output", "m.bin", "--level", "9"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> m = tvn_read_bytes(dir.file("m.bin"));
    ASSERT_EQ(m.size(), k_size);
    // The index counts from zero, so --rkey3 is 2.
    EXPECT_EQ(m[25], 2); // the signer is the third root key
    expect_matrix(m, k_root_matrix, {hashes[0], hashes[1], hashes[2], hashes[0]}, 5);
    // Gaps take the first key of their own matrix: with only --ukey1 and --ukey3 given, entries
    // two and four repeat b.ned, not the root key a.ned.
    expect_matrix(m, k_user_matrix, {hashes[1], hashes[1], hashes[2], hashes[1]}, 5);
    EXPECT_TRUE(tvn_openssl_verify(c.pub_pem, tvn_slice(m, 80, 128), tvn_image_signed_bytes(m, 16),
                                   dir.path));
}

// The refusals: each prints what it should, exits with its code and
// leaves the directory as it was, an earlier output included.
using refusal_case = tvn_refusal_case;

class KeySigRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(KeySigRefusal, LeavesNothingBehind) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    const tvn_fixture_key& root = tvn_fixture_rsa_key(1024, 0x10001, 0);
    const tvn_fixture_key& user = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(root.ned, dir.file("r.ned"));
    // The public half of a valid root key, so that case fails for want of a private key (3421) and
    // not as a stranger among the root keys (3454).
    tvn_copy_file(root.nex, dir.file("r.nex"));
    tvn_copy_file(user.ned, dir.file("u.ned"));
    tvn_write_bytes(dir.file("short.ned"), tvn_short_key_file(tvn_read_bytes(root.ned)));
    // These two files stand at the output names used by the cases, so a refused run that truncated
    // or removed its output would be noticed.
    tvn_write_text(dir.file("out.bin"), "earlier output");
    tvn_write_text(dir.file("bl2.encrypt"), "earlier output");
    tvn_copy_file(root.ned, dir.file("signer.ned"));
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// The exit status depends on the command word as well as the fault: the same missing arguments
// give 5891 for --keysig and 5948 for --keysig3. A new case needs the value of its own command.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeySigRefusal,
    ::testing::Values(
        refusal_case{
            "TooFewArguments", {"--keysig", "--rkey1", "r.ned", "--ukey1", "u.ned"}, 5891, ""},
        refusal_case{
            "TooFewArgumentsV3", {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned"}, 5948, ""},
        refusal_case{"SevenArguments",
                     {"--keysig", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey"},
                     5891,
                     ""},
        refusal_case{"MissingRkey1",
                     {"--keysig3", "--ukey1", "u.ned", "--skey", "r.ned", "--output", "out.bin"},
                     5948,
                     "tvn log: error! Illegal key file (null)\n"},
        refusal_case{"MissingUkeyFile",
                     {"--keysig", "--rkey1", "r.ned", "--ukey1", "nosuch", "--skey", "r.ned",
                      "--output", "out.bin"},
                     5891,
                     "tvn log: error! Illegal key file nosuch\n"},
        refusal_case{"MissingRkey3File",
                     {"--keysig3", "--rkey1", "r.ned", "--rkey3", "gone.ned", "--ukey1", "u.ned",
                      "--skey", "r.ned", "--output", "out.bin"},
                     5948,
                     "tvn log: error! Illegal key file gone.ned\n"},
        refusal_case{"NoOutput",
                     {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "r.ned"},
                     -1,
                     ""},
        refusal_case{"MissingSigner",
                     {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "nosuch",
                      "--output", "out.bin"},
                     3380,
                     ""},
        refusal_case{"SignerNotARootKey",
                     {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "u.ned",
                      "--output", "out.bin"},
                     3454,
                     ""},
        refusal_case{"PublicOnlySigner",
                     {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "r.nex",
                      "--output", "out.bin"},
                     3421,
                     ""},
        refusal_case{"EncryptName",
                     {"--keysig3", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "r.ned",
                      "--output", "bl2.encrypt"},
                     -1,
                     "tvn log : fatal error! block here..."},
        refusal_case{"EntryWithoutKeyRecord",
                     {"--keysig3", "--rkey1", "r.ned", "--rkey2", "short.ned", "--ukey1", "u.ned",
                      "--skey", "r.ned", "--output", "out.bin"},
                     -1,
                     ""},
        refusal_case{"OutputIsAKeyFile",
                     {"--keysig", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "r.ned",
                      "--output", "r.ned"},
                     -1,
                     ""},
        // A separate copy of the root key signs: only the signer slot names
        // the output.
        refusal_case{"OutputIsTheSigningKey",
                     {"--keysig", "--rkey1", "r.ned", "--ukey1", "u.ned", "--skey", "signer.ned",
                      "--output", "signer.ned"},
                     -1,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeySig, EncryptNameOnlyWhenExact) {
    tvn_temp_dir dir;
    const tvn_fixture_key& root = tvn_fixture_rsa_key(1024, 0x10001, 0);
    tvn_copy_file(root.ned, dir.file("r.ned"));
    tvn_shell("mkdir -p sub", dir.path);
    // The same base name that is refused on its own is accepted behind a directory. One key also
    // fills the root, user and signer slots at once, which the tool must allow.
    tvn_run_result r =
        tvn_run(keysig_args("--keysig3", "r.ned", "r.ned", "r.ned", "sub/bl2.encrypt"), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("sub/bl2.encrypt")).size(), k_size);
}

} // namespace
