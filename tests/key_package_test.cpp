// keybnd and keybnd3: the user key package; and the check that tells a
// current package from an older one.
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "tool/keys/key_package.h"
#include "tool/keys/key_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A failed stat gives 0, so a file that was not written fails the comparison with 0600 instead of
// matching it. The mask drops the file type bits and leaves the nine permission bits.
mode_t file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The package is three pieces laid end to end: 4680 bytes of key file, 2264 bytes of key matrix
// and 32 bytes of AES key, 4680 + 2264 + 32 = 6976. The matrix therefore starts at 4680 and the
// AES key at 6944, the offsets the other tests slice at.
TEST(KeyBnd, PackageIsKeyFileMatrixAndAesKey) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> expected =
        concat({tvn_read_bytes(c.user), tvn_read_bytes(c.matrix), tvn_read_bytes(c.aes)});
    ASSERT_EQ(expected.size(), 6976u);
    EXPECT_EQ(tvn_read_bytes(c.package), expected);
    EXPECT_EQ(file_mode(c.package), 0600u);

    // keybnd writes the same bytes.
    tvn_run_result r = tvn_run({"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                "--aeskey", "aes.key", "--output", "again.pkg", "--level", "1"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tvn_read_bytes(dir.file("again.pkg")), expected);
    EXPECT_EQ(file_mode(dir.file("again.pkg")), 0600u);
    // The second argument says which kind of package the caller wants to use: 1 for the current
    // one, 0 for the older one. A result of 0 means the package fits that use.
    EXPECT_EQ(tvn_key_blob_check(c.package.c_str(), 1), 0);
}

TEST(KeyBnd, AesKeyOfAPackageIsCarriedOverAndDefaultNames) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    // Without --output the tool builds the name itself from the three input names joined by
    // dashes, with .key added at the end.
    tvn_run_result r = tvn_run(
        {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--aeskey", "user.pkg"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> second = tvn_read_bytes(dir.file("user.ned-keymax.bin-user.pkg.key"));
    ASSERT_EQ(second.size(), 6976u);
    // --aeskey takes a whole package as well as a bare 32-byte key. From a package, the key is its
    // last 32 bytes, from offset 6944 up to 6976.
    EXPECT_EQ(tvn_slice(second, 6944, 32), tvn_read_bytes(c.aes));
    EXPECT_EQ(second, tvn_read_bytes(c.package));
}

TEST(KeyBnd, RunsWithoutAesKeyDrawDifferentKeys) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    tvn_run_result r =
        tvn_run({"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // With neither --aeskey nor --output, the default name has just the two input names in it. The
    // second run names its own output so that both packages exist for the comparison.
    std::vector<uint8_t> first = tvn_read_bytes(dir.file("user.ned-keymax.bin.key"));
    r = tvn_run(
        {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--output", "second.key"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> second = tvn_read_bytes(dir.file("second.key"));
    ASSERT_EQ(first.size(), 6976u);
    ASSERT_EQ(second.size(), 6976u);
    // Everything before the AES key depends on the inputs alone, so the first 4680 + 2264 = 6944
    // bytes must agree between runs, while the drawn key behind them must not.
    EXPECT_EQ(tvn_slice(first, 0, 6944), tvn_slice(second, 0, 6944));
    EXPECT_NE(tvn_slice(first, 6944, 32), tvn_slice(second, 6944, 32));
    // Two keys can differ while one of them is still all zeros, so the first key is also compared
    // with an empty block.
    EXPECT_NE(tvn_slice(first, 6944, 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(file_mode(dir.file("second.key")), 0600u);
}

using refusal_case = tvn_refusal_case;

class KeyBndRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(KeyBndRefusal, WritesNothing) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> matrix = tvn_read_bytes(c.matrix);
    // The last 416 bytes of the matrix, from offset 1848 on, are a pair of 208-byte halves without
    // the part in front of them. The BarePair case offers this cut where the full 2264 bytes are
    // needed.
    tvn_write_bytes(dir.file("pair.bin"), tvn_slice(matrix, 2264 - 416, 416));
    // These 31 bytes are one short of an AES key and also far from a package's 6976 bytes, so
    // neither accepted form of --aeskey fits.
    tvn_write_bytes(dir.file("short.aes"), tvn_pattern(31, 3));
    std::vector<uint8_t> longer = tvn_read_bytes(c.user);
    // One extra byte makes 4681, which shows that the size of the user key file is matched exactly
    // and that a longer file is not cut down to fit.
    longer.push_back(0);
    tvn_write_bytes(dir.file("long.ned"), longer);
    // The output name is already taken before the tool runs, so a refused run that truncated or
    // replaced the file would leave a visible change.
    tvn_write_text(dir.file("out.key"), "earlier output");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// Two kinds of refusal are covered. An option that is left out or names an absent file gives 6518
// with a message naming the input. Inputs that exist but do not fit, or an output that would
// overwrite one of the inputs, give 6546 and no message. In particular, user.pkg is refused as
// --ukey although it is accepted as --aeskey.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyBndRefusal,
    ::testing::Values(refusal_case{"NoUkey",
                                   {"--keybnd3", "--rootkeymax", "keymax.bin", "--output",
                                    "out.key"},
                                   6518,
                                   "tvn log: error! v3 Illegal input ukey\n"},
                      refusal_case{"MissingUkeyFile",
                                   {"--keybnd", "--ukey", "nosuch", "--rootkeymax", "keymax.bin",
                                    "--output", "out.key"},
                                   6518,
                                   "tvn log: error! v3 Illegal input ukey\n"},
                      refusal_case{"NoRootKeyMax",
                                   {"--keybnd3", "--ukey", "user.ned", "--output", "out.key"},
                                   6518,
                                   "tvn log: error! v3 Illegal input rootkeymax\n"},
                      refusal_case{"MissingAesKeyFile",
                                   {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--aeskey", "nosuch.aes", "--output", "out.key"},
                                   6518,
                                   "tvn log: error! v3 Illegal input aeskey\n"},
                      refusal_case{"UserKeyOnlyARootKey",
                                   {"--keybnd3", "--ukey", "root.ned", "--rootkeymax", "keymax.bin",
                                    "--output", "out.key"},
                                   6546,
                                   ""},
                      refusal_case{"BarePair",
                                   {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "pair.bin",
                                    "--output", "out.key"},
                                   6546,
                                   ""},
                      refusal_case{"UkeyOneByteLongerThanAKeyFile",
                                   {"--keybnd3", "--ukey", "long.ned", "--rootkeymax", "keymax.bin",
                                    "--output", "out.key"},
                                   6546,
                                   ""},
                      refusal_case{"UkeyIsAPackage",
                                   {"--keybnd3", "--ukey", "user.pkg", "--rootkeymax", "keymax.bin",
                                    "--output", "out.key"},
                                   6546,
                                   ""},
                      refusal_case{"AesKeyOfWrongSize",
                                   {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--aeskey", "short.aes", "--output", "out.key"},
                                   6546,
                                   ""},
                      refusal_case{"OutputIsTheUserKey",
                                   {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--output", "user.ned"},
                                   6546,
                                   ""},
                      refusal_case{"OutputIsTheKeyMatrix",
                                   {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--output", "keymax.bin"},
                                   6546,
                                   ""},
                      refusal_case{"OutputIsTheAesKey",
                                   {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--aeskey", "user.pkg", "--output", "user.pkg"},
                                   6546,
                                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A short user key file (N, E and D) is extended with zero bytes to the
// 4680 bytes of the package's key; bl2sig signs with the package and the
// package check takes it.
TEST(KeyBnd, ShortUserKeyIsExtendedWithZeros) {
    tvn_temp_dir dir;
    // The last argument sets the size of the user key: the signature checked at the end is 256
    // bytes long, which is 2048 bits.
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> user = tvn_read_bytes(c.user);
    std::vector<uint8_t> short_key(user.begin(), user.begin() + 1696);
    tvn_write_bytes(dir.file("short.ned"), short_key);
    tvn_run_result r = tvn_run({"--keybnd", "--ukey", "short.ned", "--rootkeymax", "keymax.bin",
                                "--aeskey", "aes.key", "--output", "short.pkg"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> package = tvn_read_bytes(dir.file("short.pkg"));
    ASSERT_EQ(package.size(), 6976u);
    std::vector<uint8_t> key = short_key;
    // The expected key part keeps the 1696 file bytes and gains 4680 - 1696 = 2984 zeros, so the
    // matrix still starts at 4680.
    key.resize(4680, 0);
    EXPECT_EQ(tvn_slice(package, 0, 4680), key);
    EXPECT_EQ(tvn_slice(package, 4680, 2264), tvn_read_bytes(c.matrix));
    EXPECT_EQ(tvn_slice(package, 6944, 32), tvn_read_bytes(c.aes));
    EXPECT_EQ(tvn_key_blob_check(dir.file("short.pkg").c_str(), 1), 0);

    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(3000, 8));
    r = tvn_run(
        {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "short.pkg", "--output", "area.bin"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> area = tvn_read_bytes(dir.file("area.bin"));
    ASSERT_EQ(area.size(), 65536u);
    // The signature lies 64 bytes into the block at 2264, so at 2328. It is verified with the
    // public key of the full user key, which proves that the zero-filled tail does not change the
    // key that signs.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(area, 2264 + 64, 256),
                                   tvn_image_signed_bytes(area, 2264), dir.path));
}

// The package check.
TEST(KeyBlobCheck, CurrentPackage) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<std::string> before = dir.list();
    EXPECT_EQ(tvn_key_blob_check(c.package.c_str(), 1), 0);
    // Capture starts after the accepted check, so the text compared below comes from the refused
    // one alone. The check runs inside the test process, which is why its output can be captured
    // here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tvn_key_blob_check(c.package.c_str(), 0), 10575);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tvn log : key file [" + c.package + "] is v3 but used as v2\n");
    // The check must only read: the directory listing is the same after both calls.
    EXPECT_EQ(dir.list(), before);
}

TEST(KeyBlobCheck, RefusedPackages) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> package = tvn_read_bytes(c.package);
    tvn_write_bytes(dir.file("short.pkg"), tvn_slice(package, 0, 6000));
    // This cut ends exactly where the AES key would begin. It passes the check below, so the
    // verdict rests on the key and the matrix and does not need the last 32 bytes.
    tvn_write_bytes(dir.file("to6944.pkg"), tvn_slice(package, 0, 6944));
    std::vector<uint8_t> other = package;
    std::vector<uint8_t> root = tvn_read_bytes(c.root);
    // The root key replaces the user key at the front while the matrix stays as it was, so the
    // matrix no longer lists the key it is packed with.
    std::copy(root.begin(), root.end(), other.begin());
    tvn_write_bytes(dir.file("other.pkg"), other);
    std::vector<std::string> before = dir.list();

    EXPECT_EQ(tvn_key_blob_check(nullptr, 1), 10514);
    EXPECT_EQ(tvn_key_blob_check(dir.file("nosuch").c_str(), 1), 10514);
    // At 6000 bytes the matrix is cut off after 1320 of its 2264 bytes. The result is the same
    // 10580 as for a key the matrix does not list.
    EXPECT_EQ(tvn_key_blob_check(dir.file("short.pkg").c_str(), 1), 10580);
    EXPECT_EQ(tvn_key_blob_check(dir.file("to6944.pkg").c_str(), 1), 0);
    EXPECT_EQ(tvn_key_blob_check(dir.file("other.pkg").c_str(), 1), 10580);
    // A directory can be named and found but not read as a package, and has a result of its own,
    // apart from the 10514 of a null or absent path.
    EXPECT_EQ(tvn_key_blob_check(dir.path.c_str(), 1), 10526);
    EXPECT_EQ(dir.list(), before);
}

TEST(KeyBlobCheck, OlderPackage) {
    tvn_temp_dir dir;
    const tvn_fixture_key& user = tvn_fixture_rsa_key(1024, 0x10001, 1);
    std::vector<uint8_t> key = tvn_read_bytes(user.ned);
    // A signed key matrix whose user half lists the key under its older hash.
    std::vector<uint8_t> matrix(2264, 0);
    // The user half is the last 208 bytes of the matrix, 2056 + 208 = 2264. It has a 16-byte head
    // and four entries of 48 bytes, 16 + 4 * 48 = 208, and the head bytes set below hold these
    // same numbers.
    uint8_t* m = matrix.data() + 2056;
    memcpy(m, "@KMX", 4);
    m[4] = 1;
    m[6] = 16;
    m[8] = 208;
    m[12] = 4;
    m[13] = 48;
    std::vector<uint8_t> scratch(8192);
    for (int i = 0; i < 4; ++i) {
        uint8_t* entry = m + 16 + 48 * i;
        // The header must be set up first, because the record function fills in an entry that
        // already has its fixed fields.
        tvn_key_record_header_init(entry);
        // With the hash flag set, the entry itself receives the hash and the scratch buffer takes
        // the key blob. This older function hashes only N and E, so the value differs from the one
        // a current matrix lists.
        tvn_create_key_from_bytes(1, key.data(), key.size(), scratch.data(), scratch.size(), entry,
                                  0);
        // Type 5 is the hash form of a 1024-bit key, 1 + 4. The check also proves that the key was
        // read, since a failed call would leave the type at 0.
        ASSERT_EQ(entry[9], 5);
    }
    std::string path = dir.file("old.pkg");
    tvn_write_bytes(path, concat({key, matrix, std::vector<uint8_t>(32, 7)}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(tvn_key_blob_check(path.c_str(), 1), 10566);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tvn log : ERROR ! key file [" + path + "] is v2 but used as v3!\n");
    // The same file passes once it is asked for as the older kind, the mirror image of the current
    // package, which passes with 1 and is refused with 0.
    EXPECT_EQ(tvn_key_blob_check(path.c_str(), 0), 0);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"old.pkg"});
}

} // namespace
