#include "tests/key_fixtures.h"
#include "tests/rsa_block_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr size_t k_block = 512;

std::vector<uint8_t> encrypted_file(size_t size, uint32_t seed, bool stage_prefix = false) {
    std::vector<uint8_t> input = tvn_pattern(size, seed);
    if (stage_prefix)
        put_u32_le(input.data(), 0x12348765);
    std::vector<uint8_t> out;
    EXPECT_EQ(tvn_bl3_enc_bytes(input.data(), input.size(), nullptr, false, out), 0);
    return out;
}

void load(tvn_rsa_owner& rsa, const std::vector<uint8_t>& key_file) {
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&rsa.ctx, key_file.data(), key_file.size()), 0);
}

std::vector<uint8_t> block_of(const std::vector<uint8_t>& file, size_t at = 0) {
    return tvn_slice(file, at, k_block);
}

} // namespace

TEST(RsaBlock, ProtectedBlockLayoutForEachKeyLength) {
    for (uint32_t bits : {1024u, 2048u, 4096u}) {
        tvn_temp_dir dir;
        const tvn_fixture_key& key = tvn_fixture_rsa_key(bits, 0x10001, 1);
        std::vector<uint8_t> key_file = tvn_read_bytes(key.ned);
        std::vector<uint8_t> file = encrypted_file(1000, bits, true);
        std::vector<uint8_t> plain = block_of(file);
        std::vector<uint8_t> block = plain;
        uint8_t copy[80];
        tvn_rsa_owner rsa;
        load(rsa, key_file);
        ASSERT_EQ(tvn_ctrl_blk_protect(&rsa.ctx, block.data(), copy), 0) << bits;
        EXPECT_EQ(std::vector<uint8_t>(copy, copy + 80), tvn_slice(plain, 256, 80));

        // python3 undoes each chunk with E and N alone.
        std::vector<uint8_t> prepared = tvn_python_raw_public(key.ned, block, dir.path);
        ASSERT_EQ(prepared.size(), k_block);
        EXPECT_EQ(tvn_ctrl_blk_check(prepared.data()), 0);
        EXPECT_EQ(tvn_slice(prepared, 0, 8), tvn_slice(plain, 0, 8));
        EXPECT_EQ(tvn_slice(prepared, 12, 244), tvn_slice(plain, 12, 244));
        EXPECT_EQ(tvn_slice(prepared, 256, 80), std::vector<uint8_t>(80, 0));
        for (size_t at = 0; at < k_block; at += bits / 8)
            EXPECT_EQ(prepared[at], 0) << bits << " chunk at " << at;
        EXPECT_NE(tvn_slice(prepared, 337, 47), std::vector<uint8_t>(47, 0));

        tvn_rsa_owner rsa2;
        load(rsa2, key_file);
        ASSERT_EQ(tvn_ctrl_blk_restore(&rsa2.ctx, block.data()), 0);
        EXPECT_EQ(block, prepared);
    }
}

TEST(RsaBlock, AnotherKeyDoesNotRestore) {
    std::vector<uint8_t> block = block_of(encrypted_file(600, 3));
    tvn_rsa_owner signer, other;
    load(signer, tvn_read_bytes(tvn_fixture_rsa_key(2048, 0x10001, 1).ned));
    load(other, tvn_read_bytes(tvn_fixture_rsa_key(2048, 0x10001, 0).ned));
    ASSERT_EQ(tvn_ctrl_blk_protect(&signer.ctx, block.data(), nullptr), 0);
    EXPECT_NE(tvn_ctrl_blk_restore(&other.ctx, block.data()), 0);
}

TEST(RsaBlock, RefusedPrivateOperationLeavesTheBlock) {
    tvn_rsa_owner rsa;
    std::vector<uint8_t> key_file = tvn_read_bytes(tvn_fixture_rsa_key(1024, 0x10001, 1).ned);
    load(rsa, key_file);
    // A chunk that is not below N is refused by the library.
    std::vector<uint8_t> block = block_of(encrypted_file(600, 4));
    block[0] = 0xFF;
    const std::vector<uint8_t> before = block;
    EXPECT_EQ(tvn_rsa_block_private(&rsa.ctx, block.data()), 18341);
    EXPECT_EQ(block, before);
    block[0] = 0;
    const std::vector<uint8_t> valid = block;
    // A damaged private exponent computes a value that does not come back.
    ASSERT_EQ(mbedtls_mpi_add_int(&rsa.ctx.D, &rsa.ctx.D, 2), 0);
    EXPECT_EQ(tvn_ctrl_blk_protect(&rsa.ctx, block.data(), nullptr), 18341);
    EXPECT_EQ(block, valid);
    // A block that is not a control block is refused before any operation.
    std::vector<uint8_t> noise = tvn_pattern(k_block, 5);
    EXPECT_EQ(tvn_ctrl_blk_protect(&rsa.ctx, noise.data(), nullptr), 2148);
}

TEST(RsaBlock, KeyLengthMustTileTheBlock) {
    // A 1536-bit key: its 192-byte chunks would not tile 512 bytes.
    tvn_rsa_owner rsa;
    mbedtls_ctr_drbg_context* drbg = nullptr;
    ASSERT_EQ(tvn_rsa_drbg(&drbg), 0);
    ASSERT_EQ(mbedtls_rsa_gen_key(&rsa.ctx, mbedtls_ctr_drbg_random, drbg, 1536, 65537), 0);
    std::vector<uint8_t> block = block_of(encrypted_file(600, 6));
    const std::vector<uint8_t> before = block;
    EXPECT_EQ(tvn_rsa_block_private(&rsa.ctx, block.data()), -1);
    EXPECT_EQ(tvn_rsa_block_public(&rsa.ctx, block.data()), -1);
    EXPECT_EQ(tvn_ctrl_blk_protect(&rsa.ctx, block.data(), nullptr), -1);
    EXPECT_EQ(block, before);
    EXPECT_FALSE(tvn_rsa_block_key_ok(&rsa.ctx));
}

TEST(KeyPrefix, FieldsAndKeyDigest) {
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_fixture_rsa_key(2048, 0x10001, 1);
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    std::vector<uint8_t> prefix(1168);
    ASSERT_EQ(tvn_key_prefix_build(ned.data(), ned.size(), prefix.data()), 0);
    EXPECT_EQ(memcmp(prefix.data(), "@KEY", 4), 0);
    EXPECT_EQ(tvn_le32(prefix, 4), 1168u);
    EXPECT_EQ(prefix[8], 1);
    EXPECT_EQ(prefix[9], 2); // 2048 bits
    EXPECT_EQ(tvn_le16(prefix, 10), 48);
    EXPECT_EQ(memcmp(prefix.data() + 12, "R2SA", 4), 0);
    EXPECT_EQ(tvn_le16(prefix, 20), 48);
    EXPECT_EQ(tvn_le16(prefix, 22), 1076);
    EXPECT_EQ(tvn_le16(prefix, 24), 88);
    EXPECT_EQ(tvn_le16(prefix, 26), 1036);
    std::vector<uint8_t> vkey = tvn_python_verifier_key(key.ned, dir.path);
    ASSERT_EQ(vkey.size(), 1036u);
    EXPECT_EQ(tvn_slice(prefix, 88, 1036), vkey);
    EXPECT_EQ(tvn_slice(prefix, 1124, 12), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(tvn_slice(prefix, 1136, 32), tvn_sha256(vkey.data(), 516));

    // The public key file and a package of the same key give the same
    // prefix but for the record's time stamp.
    std::vector<uint8_t> nex = tvn_read_bytes(key.nex);
    std::vector<uint8_t> package = ned;
    package.resize(6976, 0x5A);
    for (const auto& other : {nex, package}) {
        std::vector<uint8_t> p(1168);
        ASSERT_EQ(tvn_key_prefix_build(other.data(), other.size(), p.data()), 0);
        EXPECT_EQ(tvn_slice(p, 0, 32), tvn_slice(prefix, 0, 32));
        EXPECT_EQ(tvn_slice(p, 48, 1120), tvn_slice(prefix, 48, 1120));
    }
    // A key form that gives no key record gives no prefix.
    std::vector<uint8_t> cut = tvn_short_key_file(ned);
    EXPECT_EQ(tvn_key_prefix_build(cut.data(), cut.size(), prefix.data()), -1);
}

TEST(Bl3SigFile, LayoutWithAndWithoutStagePrefix) {
    for (bool stage_prefix : {false, true}) {
        tvn_temp_dir dir;
        const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 0x10001, 1);
        tvn_copy_file(key.ned, dir.file("user.ned"));
        std::vector<uint8_t> enc = encrypted_file(1000 + 512, 7, stage_prefix);
        tvn_write_bytes(dir.file("in.enc"), enc);
        std::string in = dir.file("in.enc"), k = dir.file("user.ned"), out = dir.file("in.sig");
        const char* args[] = {in.c_str(), nullptr, k.c_str(), out.c_str()};
        ASSERT_EQ(tvn_bl3_sig_file(args), 0);
        std::vector<uint8_t> sig = tvn_read_bytes(out);
        size_t lead = stage_prefix ? 80 : 0;
        ASSERT_EQ(sig.size(), lead + 1168 + enc.size());
        if (stage_prefix) {
            EXPECT_EQ(tvn_slice(sig, 0, 80), tvn_slice(enc, 256, 80));
        }
        EXPECT_EQ(memcmp(sig.data() + lead, "@KEY", 4), 0);
        EXPECT_EQ(tvn_le32(sig, lead + 4), 1168u);
        EXPECT_EQ(tvn_slice(sig, lead + 1680, enc.size() - 512),
                  tvn_slice(enc, 512, enc.size() - 512));
        std::vector<uint8_t> restored =
            tvn_python_raw_public(key.ned, tvn_slice(sig, lead + 1168, 512), dir.path);
        ASSERT_EQ(restored.size(), k_block);
        EXPECT_EQ(tvn_ctrl_blk_check(restored.data()), 0);
        EXPECT_EQ(tvn_slice(restored, 64, 48), tvn_slice(enc, 64, 48));
        if (!stage_prefix) {
            EXPECT_EQ((sig.size() - 1168) % 512, 0u);
        }
    }
}

TEST(Bl3SigFile, RefusalsLeaveNoOutput) {
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(key.ned, dir.file("user.ned"));
    tvn_write_bytes(dir.file("short.key"), tvn_short_key_file(tvn_read_bytes(key.ned)));
    tvn_write_bytes(dir.file("in.enc"), encrypted_file(1000, 8));
    tvn_write_bytes(dir.file("plain.bin"), tvn_pattern(1536, 9));
    tvn_write_text(dir.file("old.sig"), "earlier output");
    tvn_write_text(dir.file("old.sig.ref"), "earlier output");
    auto f = [&](const char* name) { return name == nullptr ? std::string() : dir.file(name); };
    struct {
        const char* name;
        const char* input;
        const char* key_a;
        const char* key_b;
        const char* output;
        int result;
    } cases[] = {
        {"no input", nullptr, nullptr, "user.ned", "old.sig", 18330},
        {"missing input", "nosuch", nullptr, "user.ned", "old.sig", 18330},
        {"missing key", "in.enc", nullptr, "nosuch", "old.sig", -1},
        {"no key", "in.enc", nullptr, nullptr, "old.sig", -1},
        {"not encrypted", "plain.bin", nullptr, "user.ned", "old.sig", 2148},
        {"key without a record", "in.enc", nullptr, "short.key", "old.sig", -1},
        {"prefix key without a record", "in.enc", "short.key", "user.ned", "old.sig", -1},
        {"output is the key", "in.enc", nullptr, "user.ned", "user.ned", 18347},
        {"output in no directory", "in.enc", nullptr, "user.ned", "nodir/x", 18347},
    };
    std::vector<std::string> before = dir.list();
    for (const auto& c : cases) {
        std::string in = f(c.input), a = f(c.key_a), b = f(c.key_b), out = f(c.output);
        const char* args[] = {c.input ? in.c_str() : nullptr, c.key_a ? a.c_str() : nullptr,
                              c.key_b ? b.c_str() : nullptr, out.c_str()};
        EXPECT_EQ(tvn_bl3_sig_file(args), c.result) << c.name;
        EXPECT_EQ(dir.list(), before) << c.name;
    }
    EXPECT_EQ(tvn_read_bytes(dir.file("old.sig")), tvn_read_bytes(dir.file("old.sig.ref")));
    EXPECT_EQ(tvn_read_bytes(dir.file("user.ned")), tvn_read_bytes(key.ned));

    // Signing in place replaces the input through the rename.
    std::string in = dir.file("in.enc"), k = dir.file("user.ned");
    const char* args[] = {in.c_str(), nullptr, k.c_str(), in.c_str()};
    EXPECT_EQ(tvn_bl3_sig_file(args), 0);
    EXPECT_EQ(tvn_read_bytes(in).size(), 1168u + 1536u);
}
