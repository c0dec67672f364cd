/*
 * Runs the upgsig command, and the in-memory append and verify functions for the same format, on
 * packages and files made in a fresh temporary directory. Signing changes its input in place by
 * adding a 512-byte block; check mode then compares that block with the file and the package. One
 * test opens the block with an RSA computation outside the tool to pin its layout, and the others
 * rely on the tool's own check, its error codes and its refusals. A process status keeps just the
 * low 8 bits of a code, so tests of failed checks compare the printed text as well.
 */
#include "tests/key_fixtures.h"
#include "tests/rsa_block_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/stages/upgrade_sig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const k_sign_pass = "tvn log: upgrade signature pass!\n";
const char* const k_check_pass = "tvn log: upgrade signature verify pass!\n";
const char* const k_check_fail = "tvn log: upgrade signature verify fail!\n";
const char* const k_sign_fail = "tvn log: upgrade signature fail!\n";

// Takes the whole code, which the exit status is too narrow to carry.
std::string failure_line(int code) {
    return tvn_fail_line("upgsig", code);
}

// The root key hash of a package, computed from its root key matrix: the
// SHA-256 of the key hashes of its four entries.
std::vector<uint8_t> root_key_hash(const std::vector<uint8_t>& package) {
    // The first entry starts at 4680 + 1848 + 16 = 6544. An entry is 48 bytes with its hash in the
    // last 32, so entry 0 is read from 6560 and entry 3 from 6704 up to 6736. The 128 collected
    // bytes are hashed in entry order, so reordering them would change the result.
    std::vector<uint8_t> hashes;
    for (size_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> h = tvn_slice(package, 4680 + 1848 + 16 + i * 48 + 16, 32);
        hashes.insert(hashes.end(), h.begin(), h.end());
    }
    return tvn_sha256(hashes.data(), hashes.size());
}

// The tool runs inside dir.path, so both names are relative to it. On success the input file
// itself grows; a test that needs the original bytes must keep its own copy.
tvn_run_result sign(const tvn_temp_dir& dir, const std::string& file, const std::string& package) {
    return tvn_run({"--upgsig", "--input", file, "--tvnuserkey", package}, dir.path);
}

tvn_run_result check(const tvn_temp_dir& dir, const std::string& file, const std::string& package) {
    return tvn_run({"--upgsig", "--input", file, "--tvnuserkey", package, "--option", "chk"},
                   dir.path);
}

// A package of the user key `user_id` bound to a matrix signed by the root
// key `root_id` (1024-bit keys), made by the tool itself.
std::string make_package(const tvn_temp_dir& dir, const std::string& name, int root_id,
                         int user_id) {
    tvn_copy_file(tvn_fixture_rsa_key(1024, 0x10001, root_id).ned, dir.file(name + ".root"));
    tvn_copy_file(tvn_fixture_rsa_key(1024, 0x10001, user_id).ned, dir.file(name + ".user"));
    // The seed depends on the user id alone, so two packages of one user under different roots
    // share their AES key: user 1 gets seed 101 under root 0 and root 2 alike.
    tvn_write_bytes(dir.file(name + ".aes"), tvn_pattern(32, 100 + user_id));
    // The one root key is both the first key of the matrix and the key that signs it. This step
    // has to come first, because --keybnd3 reads the .kmx file it writes.
    tvn_run_result r = tvn_run({"--keysig3", "--rkey1", name + ".root", "--ukey1", name + ".user",
                                "--skey", name + ".root", "--output", name + ".kmx"},
                               dir.path);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
    // string. A failure is recorded and the function carries on.
    EXPECT_EQ(r.status, 0) << r.out;
    r = tvn_run({"--keybnd3", "--ukey", name + ".user", "--rootkeymax", name + ".kmx", "--aeskey",
                 name + ".aes", "--output", name},
                dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* ext : {".root", ".user", ".aes", ".kmx"})
        unlink(dir.file(name + ext).c_str());
    return name;
}

} // namespace

TEST(UpgSig, EachChunkCarriesTheFileAndThePackage) {
    // The appended block is 512 bytes for each key size: room for four 1024-bit, two 2048-bit or
    // one 4096-bit RSA result. The expected content below is the same for all three.
    for (uint32_t bits : {1024u, 2048u, 4096u}) {
        tvn_temp_dir dir;
        tvn_key_chain c = tvn_make_key_chain(dir, 1024, bits);
        std::vector<uint8_t> file = tvn_pattern(1 << 20, bits);
        tvn_write_bytes(dir.file("f.bin"), file);
        tvn_run_result r = sign(dir, "f.bin", "user.pkg");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, k_sign_pass);
        std::vector<uint8_t> signed_file = tvn_read_bytes(dir.file("f.bin"));
        ASSERT_EQ(signed_file.size(), file.size() + 512);
        EXPECT_EQ(tvn_slice(signed_file, 0, file.size()), file);

        std::vector<uint8_t> package = tvn_read_bytes(c.package);
        // The public operation is done outside the tool, so a mistake shared by the tool's signing
        // and checking code would still show here.
        std::vector<uint8_t> block =
            tvn_python_raw_public(c.user, tvn_slice(signed_file, file.size(), 512), dir.path);
        ASSERT_EQ(block.size(), 512u) << bits;
        EXPECT_EQ(tvn_slice(block, 0, 16), std::vector<uint8_t>(16, 0));
        EXPECT_EQ(tvn_slice(block, 16, 32), tvn_sha256(file.data(), file.size()));
        EXPECT_EQ(tvn_slice(block, 48, 32), root_key_hash(package));
        // These are the last 32 bytes of the 6976-byte package, at 6944 to 6975. Changing one of
        // them is what makes the check report a corrupt AES key in CheckNamesTheFirstDifference.
        EXPECT_EQ(tvn_slice(block, 80, 32), tvn_slice(package, 6944, 32));
        // The three marker bytes sit 4 bytes past a multiple of 128: 128 + 4, 256 + 4 and 384 + 4.
        // The AND is non-zero when at least one bit is set in all three; their exact values are
        // not pinned.
        EXPECT_NE(block[132] & block[260] & block[388], 0);
        std::vector<uint8_t> rest = block;
        // Bytes 0 to 111 were compared above, so they and the markers are cleared and whatever is
        // left must be zero. A stray byte in 112 to 511 therefore fails the test.
        for (size_t i = 0; i < 112; ++i)
            rest[i] = 0;
        rest[132] = rest[260] = rest[388] = 0;
        EXPECT_EQ(rest, std::vector<uint8_t>(512, 0)) << bits;

        r = check(dir, "f.bin", "user.pkg");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, k_check_pass);
        EXPECT_EQ(tvn_read_bytes(dir.file("f.bin")), signed_file);
    }
}

TEST(UpgSig, CheckNeedsNoWriteAccess) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("f.bin"), tvn_pattern(4096, 1));
    ASSERT_EQ(sign(dir, "f.bin", "user.pkg").status, 0);
    // For an ordinary user this mode is enough: opening the file for writing would fail, and the
    // check with it.
    ASSERT_EQ(chmod(dir.file("f.bin").c_str(), 0444), 0);
    EXPECT_EQ(check(dir, "f.bin", "user.pkg").status, 0);
    if (geteuid() == 0) {
        // root writes through 0444; an immutable file refuses even root.
        if (tvn_shell("chattr +i f.bin", dir.path).status != 0)
            GTEST_SKIP() << "chattr +i is not available here";
        tvn_run_result r = check(dir, "f.bin", "user.pkg");
        // The flag comes off before the result is looked at, because an immutable file cannot be
        // deleted with its directory.
        tvn_shell("chattr -i f.bin", dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(UpgSig, EmptyFileAndTwoBlocks) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    tvn_write_bytes(dir.file("empty.bin"), {});
    // With no content the signed file is the block alone, which is why the whole file can go to
    // the public operation below. Its digest must be the SHA-256 of zero bytes.
    ASSERT_EQ(sign(dir, "empty.bin", "user.pkg").status, 0);
    std::vector<uint8_t> signed_file = tvn_read_bytes(dir.file("empty.bin"));
    ASSERT_EQ(signed_file.size(), 512u);
    std::vector<uint8_t> block = tvn_python_raw_public(c.user, signed_file, dir.path);
    EXPECT_EQ(tvn_slice(block, 16, 32), tvn_sha256(nullptr, 0));
    EXPECT_EQ(check(dir, "empty.bin", "user.pkg").status, 0);

    tvn_write_bytes(dir.file("f.bin"), tvn_pattern(1600, 2));
    ASSERT_EQ(sign(dir, "f.bin", "user.pkg").status, 0);
    // A second signing adds another block instead of replacing the first: 1600 + 512 = 2112, then
    // 2112 + 512 = 2624. The check must still pass with the earlier block in front of the last
    // one.
    ASSERT_EQ(sign(dir, "f.bin", "user.pkg").status, 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("f.bin")).size(), 1600u + 1024u);
    tvn_run_result r = check(dir, "f.bin", "user.pkg");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(UpgSig, CheckNamesTheFirstDifference) {
    tvn_temp_dir dir;
    // The variants each change one thing the check looks at: root2.pkg keeps user key 1 and its
    // AES key under another root, while user2.pkg keeps the root and changes the user.
    std::string pkg = make_package(dir, "user.pkg", 0, 1);
    std::string other_root = make_package(dir, "root2.pkg", 2, 1);
    std::string other_user = make_package(dir, "user2.pkg", 0, 3);
    std::vector<uint8_t> package = tvn_read_bytes(dir.file(pkg));
    std::vector<uint8_t> other_aes = package;
    // 6975 is the last byte of the package, inside the 32 bytes that the block copies from 6944
    // on.
    other_aes[6975] ^= 1;
    tvn_write_bytes(dir.file("aes2.pkg"), other_aes);
    std::vector<uint8_t> file = tvn_pattern(2048, 3);
    tvn_write_bytes(dir.file("f.bin"), file);
    ASSERT_EQ(sign(dir, "f.bin", pkg).status, 0);
    std::vector<uint8_t> flipped = tvn_read_bytes(dir.file("f.bin"));
    // Byte 100 lies in the 2048 bytes of content, so the block stays intact and just the file's
    // digest differs.
    flipped[100] ^= 0x40;
    tvn_write_bytes(dir.file("flipped.bin"), flipped);
    tvn_write_bytes(dir.file("unsigned.bin"), tvn_pattern(2048, 4));

    struct {
        const char* file;
        const char* package;
        // Two codes are listed where the block was not made by the matching private key: what the
        // public operation then yields is arbitrary, so either error may come first.
        std::vector<int> codes; // any of them
        // Parallel to codes: messages[i] goes with codes[i], so both lists need the same length.
        std::vector<std::string> messages;
    } cases[] = {
        {"flipped.bin", "user.pkg", {8119}, {"tvn log: IMG corrupt!\n"}},
        {"f.bin", "aes2.pkg", {8133}, {"tvn log: AES key corrupt!\n"}},
        {"f.bin", "root2.pkg", {8126}, {"tvn log: RSA root key corrupt!\n"}},
        {"f.bin",
         "user2.pkg",
         {8107, 8083},
         {"tvn log: control block corrupt!\n", "tvn log: RSA key corrupt!\n"}},
        {"unsigned.bin",
         "user.pkg",
         {8107, 8083},
         {"tvn log: control block corrupt!\n", "tvn log: RSA key corrupt!\n"}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> before = tvn_read_bytes(dir.file(c.file));
        tvn_run_result r = check(dir, c.file, c.package);
        bool matched = false;
        // Status and text must fit the same entry. 8119, for example, is 31 * 256 + 183, so the
        // process ends with 183 while the failure line is built from 8119.
        for (size_t i = 0; i < c.codes.size(); ++i)
            matched |= r.status == (c.codes[i] & 0xFF) &&
                       r.out == c.messages[i] + k_check_fail + failure_line(c.codes[i]);
        EXPECT_TRUE(matched) << c.file << " " << c.package << ": " << r.out;
        EXPECT_EQ(tvn_read_bytes(dir.file(c.file)), before);
    }
}

using refusal_case = tvn_refusal_case;

class UpgSigRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(UpgSigRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> package = tvn_read_bytes(c.package);
    std::vector<uint8_t> ned = tvn_read_bytes(c.user);
    // 1696 is 106 * 16, so this file gets past the size rule that stops user.ned (4680 = 292 * 16
    // + 8) and is refused with 7964 instead.
    tvn_write_bytes(dir.file("short.key"), std::vector<uint8_t>(ned.begin(), ned.begin() + 1696));
    // The private exponent's lowest word damaged: the raw private operation
    // then gives values that the public key does not bring back.
    std::vector<uint8_t> damaged = package;
    damaged[2 * 552] ^= 0x10;
    tvn_write_bytes(dir.file("damaged.pkg"), damaged);
    std::vector<uint8_t> odd_key = tvn_read_bytes(tvn_fixture_rsa_key(1536, 0x10001, 0).ned);
    // The resize must come before the copy, which writes 2296 bytes from offset 4680 on. The
    // result has the size and tail of the good package, leaving the 1536-bit key as the reason for
    // refusal.
    odd_key.resize(6976, 0);
    std::copy(package.begin() + 4680, package.end(), odd_key.begin() + 4680);
    tvn_write_bytes(dir.file("odd.pkg"), odd_key);
    tvn_write_bytes(dir.file("noise.pkg"), tvn_pattern(6976, 5));
    tvn_write_bytes(dir.file("f.bin"), tvn_pattern(1024, 6));
    // 1000 is 62 * 16 + 8 and breaks the multiple-of-16 rule. The 16 bytes of tiny.bin keep it,
    // but are too few to hold a 512-byte block.
    tvn_write_bytes(dir.file("odd.bin"), tvn_pattern(1000, 7));
    tvn_write_bytes(dir.file("tiny.bin"), tvn_pattern(16, 8));
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// A missing input ends with the signing failure line even in check mode, whereas a file too short
// to check ends with the verify one. The case name becomes part of the test name, so it must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgSigRefusal,
    ::testing::Values(
        refusal_case{"MissingInput",
                     {"--upgsig", "--input", "nosuch", "--tvnuserkey", "user.pkg"},
                     8178,
                     "tvn log: error! Illegal [input] nosuch\ntvn log: upgrade signature fail!\n"},
        refusal_case{
            "MissingInputInCheckMode",
            {"--upgsig", "--input", "nosuch", "--tvnuserkey", "user.pkg", "--option", "chk"},
            8178,
            "tvn log: error! Illegal [input] nosuch\ntvn log: upgrade signature fail!\n"},
        refusal_case{"MissingPackage",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "nosuch"},
                     8178,
                     "tvn log: error! Illegal [tvnuserkey] nosuch\n"
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"InputSizeNotAMultipleOf16",
                     {"--upgsig", "--input", "odd.bin", "--tvnuserkey", "user.pkg"},
                     8178,
                     "tvn log: error! Illegal file size [odd.bin] \n"
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"MissingValue",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "user.pkg", "--option"},
                     -1,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"NoInput",
                     {"--upgsig", "--tvnuserkey", "user.pkg"},
                     7910,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"NoPackage",
                     {"--upgsig", "--input", "f.bin"},
                     7953,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"PackageOfNoise",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "noise.pkg"},
                     7953,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"KeyOf1536Bits",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "odd.pkg"},
                     7953,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"ShortKeyFile",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "short.key"},
                     7964,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"PlainKeyFileOf4680Bytes",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "user.ned"},
                     8178,
                     "tvn log: error! Illegal file size [user.ned] \n"
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"DamagedPrivateExponent",
                     {"--upgsig", "--input", "f.bin", "--tvnuserkey", "damaged.pkg"},
                     8083,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{"AppendToThePackage",
                     {"--upgsig", "--input", "user.pkg", "--tvnuserkey", "user.pkg"},
                     8063,
                     "tvn log: upgrade signature fail!\n"},
        refusal_case{
            "CheckOfA16ByteFile",
            {"--upgsig", "--input", "tiny.bin", "--tvnuserkey", "user.pkg", "--option", "chk"},
            8063,
            "tvn log: upgrade signature verify fail!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgSig, InMemoryFormsMatchTheCommand) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    std::vector<uint8_t> package = tvn_read_bytes(c.package);
    std::vector<uint8_t> file = tvn_pattern(4096, 9);
    std::vector<uint8_t> signed_file = file;
    ASSERT_EQ(tvn_upgrade_sig_append(signed_file, package.data(), package.size()), 0);
    ASSERT_EQ(signed_file.size(), file.size() + 512);
    tvn_write_bytes(dir.file("mem.bin"), signed_file);
    EXPECT_EQ(check(dir, "mem.bin", "user.pkg").status, 0);

    tvn_write_bytes(dir.file("cli.bin"), file);
    ASSERT_EQ(sign(dir, "cli.bin", "user.pkg").status, 0);
    std::vector<uint8_t> by_command = tvn_read_bytes(dir.file("cli.bin"));
    // The two forms are crossed: the command checks what memory signed, and here memory checks
    // what the command signed.
    EXPECT_EQ(tvn_upgrade_sig_verify(by_command.data(), by_command.size(), package.data(),
                                     package.size()),
              0);
    by_command[7] ^= 1;
    EXPECT_EQ(tvn_upgrade_sig_verify(by_command.data(), by_command.size(), package.data(),
                                     package.size()),
              8119);

    std::vector<uint8_t> odd(1000, 1);
    // The command reports 8178 for such a size, the function 8063, and the vector must keep its
    // length.
    EXPECT_EQ(tvn_upgrade_sig_append(odd, package.data(), package.size()), 8063);
    EXPECT_EQ(odd.size(), 1000u);
    EXPECT_EQ(tvn_upgrade_sig_verify(odd.data(), 16, package.data(), package.size()), 8063);
    // The data still has its bad size, yet the package's error is returned, so the package is
    // judged before the data.
    EXPECT_EQ(tvn_upgrade_sig_append(odd, package.data(), 4680), 7964);
    EXPECT_EQ(tvn_upgrade_sig_append(odd, nullptr, 0), 7953);
}
