/*
 * Signs files with --binsig and takes the results apart with Python, openssl and SHA-256, so that
 * the tool is not judged by its own code alone. The path runs from the key digest in front to the
 * control block, which the user's public key restores, and from there to the AES key, IV and
 * payload hash that the block holds. Those in turn check the payload, which is stored with its
 * first 512 bytes moved behind the rest. Further tests use a wrong key, an input with a stage
 * header, and a table of refusals that must leave the directory as it was.
 */
#include "tests/key_fixtures.h"
#include "tests/rsa_block_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/release.h"
#include "tool/stages/control_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr size_t k_digest = 32;
// Size of the control block and also the step to which payloads are padded; the same 512 bytes are
// what the layout moves to the end of the payload.
constexpr size_t k_block = 512;

// The key digest of a block key file, computed independently: SHA-256 of N
// as 512 little-endian bytes and E as 4 (the verifier key's first 516).
std::vector<uint8_t> key_digest(const std::string& key_file, const std::string& dir) {
    std::vector<uint8_t> vkey = tvn_python_verifier_key(key_file, dir);
    EXPECT_EQ(vkey.size(), 1036u);
    return tvn_sha256(vkey.data(), 516);
}

// openssl's AES-256-CBC decryption of a payload with a block's key and IV.
std::vector<uint8_t> openssl_decrypt(const std::vector<uint8_t>& payload,
                                     const std::vector<uint8_t>& block, const std::string& dir) {
    // The key is taken from block bytes 64 to 95 and the IV from 96 to 111. Padding is switched
    // off because the payload was filled with zeros to a multiple of 512; openssl would otherwise
    // look for padding bytes and fail.
    tvn_write_bytes(dir + "/payload.enc", payload);
    tvn_run_result r = tvn_shell(
        "openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(block.data() + 64, 32) + " -iv " +
            tvn_hex(block.data() + 96, 16) + " -in payload.enc -out payload.dec && rm payload.enc",
        dir);
    // gtest's ASSERT macros need a function returning void, so a failure is recorded here and the
    // caller's comparison still runs.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir + "/payload.dec");
    tvn_shell("rm -f payload.dec", dir);
    return plain;
}

// Checks a signed binary of a payload of p bytes: the key digest, the block
// that the user key restores, the payload that it decrypts to.
void expect_signed_binary(const std::vector<uint8_t>& out, const std::vector<uint8_t>& payload,
                          const tvn_key_chain& c, uint32_t bits, const tvn_temp_dir& dir) {
    // Rounds up to whole 512-byte blocks: 1000 bytes give 1024, and 1300 give 1536.
    size_t p = (payload.size() + 511) / 512 * 512;
    // For 1000 bytes this is 32 + 512 + 1024 + 512 = 2080. Digest, control block and payload take
    // the first 1568, and one more block stands behind them.
    ASSERT_EQ(out.size(), k_digest + k_block + p + k_block);
    EXPECT_EQ(tvn_slice(out, 0, 32), key_digest(c.user, dir.path));
    // The raw public operation undoes the signing, so what comes back is the plain control block;
    // the checks below read their fields from it, not from the file.
    std::vector<uint8_t> block =
        tvn_python_raw_public(c.user, tvn_slice(out, k_digest, k_block), dir.path);
    ASSERT_EQ(block.size(), k_block);
    EXPECT_EQ(tvn_ctrl_blk_check(block.data()), 0);
    // The block is signed in pieces of the key's length: 1024 bits give four, at 0, 128, 256 and
    // 384, and 4096 bits give one. A zero in front keeps a big-endian piece below a modulus of
    // full length, without which the public operation could not bring it back.
    for (size_t at = 0; at < k_block; at += bits / 8)
        EXPECT_EQ(block[at], 0) << "chunk start " << at;
    // The padded length is stored, not the input's own.
    EXPECT_EQ(tvn_le32(block, 16), p);
    EXPECT_EQ(tvn_slice(block, 256, 80), std::vector<uint8_t>(80, 0));
    // Payload bytes 512 to P, then 0 to 511.
    std::vector<uint8_t> in_order = tvn_slice(out, k_digest + p, k_block);
    // Stored directly behind the control block, ahead of the first 512 bytes; empty when the
    // payload is a single block.
    std::vector<uint8_t> rest = tvn_slice(out, k_digest + k_block, p - k_block);
    in_order.insert(in_order.end(), rest.begin(), rest.end());
    // The hash covers the encrypted bytes in their original order, so hashing them as they lie in
    // the file gives another value.
    EXPECT_EQ(tvn_slice(block, 32, 32), tvn_sha256(in_order.data(), in_order.size()));
    std::vector<uint8_t> padded = payload;
    padded.resize(p, 0);
    EXPECT_EQ(openssl_decrypt(in_order, block, dir.path), padded);
}

// Has the tool check its own output; a status of 0 means that it accepts the file.
tvn_run_result upgsig_check(const tvn_temp_dir& dir, const std::string& file) {
    return tvn_run({"--upgsig", "--input", file, "--tvnuserkey", "user.pkg", "--option", "chk"},
                   dir.path);
}

} // namespace

TEST(BinSig, SignedBinaryForEachKeyLength) {
    for (uint32_t bits : {1024u, 2048u, 4096u}) {
        tvn_temp_dir dir;
        // The root key stays at 1024 bits, and just the user key, which signs here, changes its
        // length.
        tvn_key_chain c = tvn_make_key_chain(dir, 1024, bits);
        std::vector<uint8_t> input = tvn_pattern(1000, bits);
        tvn_write_bytes(dir.file("app.bin"), input);
        tvn_run_result r =
            tvn_run({"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        // Without --output the result takes the input's name with .encrypt added.
        std::vector<uint8_t> out = tvn_read_bytes(dir.file("app.bin.encrypt"));
        EXPECT_EQ(out.size(), 2080u);
        expect_signed_binary(out, input, c, bits, dir);
        r = upgsig_check(dir, "app.bin.encrypt");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(tvn_read_bytes(dir.file("app.bin")), input);
    }
}

TEST(BinSig, AnotherKeyDoesNotRestoreTheBlock) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 2048, 2048);
    tvn_write_bytes(dir.file("app.bin"), tvn_pattern(3000, 1));
    ASSERT_EQ(tvn_run({"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output",
                       "app.sig"},
                      dir.path)
                  .status,
              0);
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("app.sig"));
    // The root key has the same length but is not the signer.
    std::vector<uint8_t> block =
        tvn_python_raw_public(c.root, tvn_slice(out, k_digest, k_block), dir.path);
    ASSERT_EQ(block.size(), k_block);
    // Equal key lengths keep the chunks the same, so the failure comes from the key's value: the
    // wrong modulus yields noise that does not pass the block check.
    EXPECT_NE(tvn_ctrl_blk_check(block.data()), 0);
}

TEST(BinSig, StagePrefixedInputKeepsTheLayout) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> input = tvn_pattern(512 + 1300, 2);
    // This first word marks an input that brings its own 512-byte header. The header is left out
    // of the signed payload, so 1812 bytes are treated as 1300.
    put_u32_le(input.data(), 0x12348765);
    tvn_write_bytes(dir.file("stage.bin"), input);
    tvn_run_result r = tvn_run(
        {"--binsig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output", "stage.sig"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("stage.sig"));
    expect_signed_binary(out, std::vector<uint8_t>(input.begin() + 512, input.end()), c, 1024, dir);
    EXPECT_EQ(upgsig_check(dir, "stage.sig").status, 0);
}

using refusal_case = tvn_refusal_case;

class BinSigRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(BinSigRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("app.bin"), tvn_pattern(1000, 3));
    std::vector<uint8_t> encrypted;
    std::vector<uint8_t> plain = tvn_pattern(700, 4);
    ASSERT_EQ(tvn_bl3_enc_bytes(plain.data(), plain.size(), nullptr, false, encrypted), 0);
    // Input for the case that must refuse a file which is already encrypted; it is made
    // in-process, without running a command.
    tvn_write_bytes(dir.file("app.enc"), encrypted);
    // Gives the refusals that name out.bin an existing file to damage.
    tvn_write_text(dir.file("out.bin"), "earlier output");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// Status 13425 goes with a message that names the package or input at fault, while 13440 is silent
// and stands for an output that is the input, is the package or cannot be created. The (null) is
// what glibc prints for an option that was not given.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinSigRefusal,
    ::testing::Values(
        refusal_case{"MissingValue",
                     {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output"},
                     -1,
                     ""},
        refusal_case{"NoPackage",
                     {"--binsig", "--input", "app.bin"},
                     13425,
                     "tvn log: error! Illegal key [(null)]\n"},
        refusal_case{"MissingPackage",
                     {"--binsig", "--input", "app.bin", "--tvnuserkey", "nosuch"},
                     13425,
                     "tvn log: error! Illegal key [nosuch]\n"},
        refusal_case{"NoInput",
                     {"--binsig", "--tvnuserkey", "user.pkg"},
                     13425,
                     "tvn log: error! Illegal [input] (null)\n"},
        refusal_case{"MissingInput",
                     {"--binsig", "--input", "nosuch", "--tvnuserkey", "user.pkg"},
                     13425,
                     "tvn log: error! Illegal [input] nosuch\n"},
        refusal_case{
            "EncryptedInput",
            {"--binsig", "--input", "app.enc", "--tvnuserkey", "user.pkg", "--output", "out.bin"},
            7910,
            tvn_release_010 ? "" : "tvn log : why here tvn_bin_sig Ln=13505\n"},
        refusal_case{
            "PlainKeyFile",
            {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.ned", "--output", "out.bin"},
            7964,
            tvn_release_010 ? "tvn log : upg fail with Ln=7708\n"
                            : "tvn log : upg fail with Ln=7964\n"},
        refusal_case{
            "OutputIsTheInput",
            {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output", "app.bin"},
            13440,
            ""},
        refusal_case{
            "OutputIsThePackage",
            {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
            13440,
            ""},
        refusal_case{"OutputInNoDirectory",
                     {"--binsig", "--input", "app.bin", "--tvnuserkey", "user.pkg", "--output",
                      "nodir/out.bin"},
                     13440,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });
