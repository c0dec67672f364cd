#include "tests/efuse_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/efuse/efuse_protect.h"
#include "tool/efuse/internal_key.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

namespace {

void load_internal(tvn_rsa_owner& rsa) {
    tvn_internal_test_key();
    ASSERT_EQ(tvn_kv_load_key_internal(&rsa.ctx), 0);
}

// A protected pattern written by the test alone, with the crypto library
// directly: the control block laid out field by field, AES-256-CBC of the
// payload, the raw private operation of each 256-byte chunk. `edit` may
// change the plain block before the private operation.
std::vector<uint8_t> lay_out_protected(const std::vector<uint8_t>& plain,
                                       const tvn_fixture_key& key,
                                       const std::function<void(uint8_t*)>& edit = nullptr) {
    const size_t p = plain.size();
    std::vector<uint8_t> material = tvn_pattern(48, static_cast<uint32_t>(p));
    std::vector<uint8_t> enc(p), iv(material.begin() + 32, material.end());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, material.data(), 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, p, iv.data(), plain.data(), enc.data());
    mbedtls_aes_free(&aes);

    std::vector<uint8_t> block(512, 0);
    put_u16_le(&block[2], 512);
    put_u16_le(&block[4], 1);
    put_u16_le(&block[6], 1);
    std::memcpy(&block[12], "TVNC", 4);
    put_u32_le(&block[16], static_cast<uint32_t>(p));
    put_u32_le(&block[20], 512);
    put_u32_le(&block[24], static_cast<uint32_t>(p));
    put_u32_le(&block[28], static_cast<uint32_t>(p));
    std::vector<uint8_t> digest = tvn_sha256(enc.data(), enc.size());
    std::memcpy(&block[32], digest.data(), 32);
    std::memcpy(&block[64], material.data(), 48);
    put_u16_le(&block[250], 512);
    std::memcpy(&block[252], "TVNC", 4);
    if (edit)
        edit(block.data());

    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    EXPECT_EQ(mbedtls_pk_parse_keyfile(&pk, key.priv_pem.c_str(), nullptr), 0);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    for (size_t at = 0; at < 512; at += 256)
        EXPECT_EQ(mbedtls_rsa_private(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg,
                                      &block[at], &block[at]),
                  0);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_pk_free(&pk);

    std::vector<uint8_t> file = block;
    file.insert(file.end(), enc.begin() + 512, enc.end());
    file.insert(file.end(), enc.begin(), enc.begin() + 512);
    return file;
}

} // namespace

TEST(EfuseProtect, RoundTripWithFreshKeysEachTime) {
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> pattern = tvn_pattern(512, 7);
    std::vector<uint8_t> a, b, back;
    ASSERT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, pattern.data(), pattern.size(), nullptr, a), 0);
    ASSERT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, pattern.data(), pattern.size(), nullptr, b), 0);
    ASSERT_EQ(a.size(), 1024u);
    EXPECT_NE(tvn_slice(a, 0, 512), tvn_slice(b, 0, 512));
    EXPECT_NE(tvn_slice(a, 512, 512), tvn_slice(b, 512, 512));
    for (const auto* file : {&a, &b}) {
        ASSERT_EQ(tvn_efuse_restore_bytes(&rsa.ctx, file->data(), file->size(), back), 0);
        EXPECT_EQ(back, pattern);
    }
    // The block is not readable without the key.
    EXPECT_NE(tvn_ctrl_blk_check(a.data()), 0);
}

TEST(EfuseProtect, GivenAesKeyIsTheBlocksKey) {
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> pattern = tvn_pattern(512, 8), key = tvn_pattern(32, 9), out;
    ASSERT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, pattern.data(), 512, key.data(), out), 0);
    std::vector<uint8_t> block = tvn_slice(out, 0, 512);
    ASSERT_EQ(tvn_rsa_block_public(&rsa.ctx, block.data()), 0);
    EXPECT_EQ(tvn_slice(block, 64, 32), key);
}

TEST(EfuseProtect, PatternsLaidOutByTheTestRestore) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    tvn_rsa_owner rsa;
    load_internal(rsa);
    for (size_t size : {512u, 1024u}) {
        std::vector<uint8_t> plain = tvn_pattern(size, static_cast<uint32_t>(size) + 1);
        std::vector<uint8_t> file = lay_out_protected(plain, key), back;
        ASSERT_EQ(file.size(), size + 512);
        ASSERT_EQ(tvn_efuse_restore_bytes(&rsa.ctx, file.data(), file.size(), back), 0) << size;
        EXPECT_EQ(back, plain) << size;
    }
}

TEST(EfuseProtect, RestoreRefusals) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    const tvn_fixture_key& other = tvn_other_internal_key();
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> plain = tvn_pattern(512, 21);
    std::vector<uint8_t> good = lay_out_protected(plain, key);
    auto flipped = [&](size_t at) {
        std::vector<uint8_t> f = good;
        f[at] ^= 0x01;
        return f;
    };
    auto field = [&](size_t at, uint32_t value) {
        return lay_out_protected(plain, key, [=](uint8_t* b) { put_u32_le(b + at, value); });
    };
    struct restore_case {
        const char* name;
        std::vector<uint8_t> file;
        int code;
    } cases[] = {
        {"empty", {}, 2143},
        {"another key", lay_out_protected(plain, other), 2148},
        {"never protected", tvn_pattern(1024, 3), 2148},
        {"payload byte at 512", flipped(512), 6994},
        {"payload byte at 1023", flipped(1023), 6994},
        {"hashed length + 512", field(24, 1024), 6994},
        {"encrypted length - 512", field(28, 0), 6994},
        {"block alone", tvn_slice(good, 0, 512), 6994},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out = {1};
        EXPECT_EQ(tvn_efuse_restore_bytes(&rsa.ctx, c.file.data(), c.file.size(), out), c.code)
            << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(EfuseProtect, ProtectRefusals) {
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> out = {1};
    // An input that already reads as a control block.
    std::vector<uint8_t> plain = tvn_pattern(512, 5), encrypted;
    ASSERT_EQ(tvn_bl3_enc_bytes(plain.data(), 512, nullptr, false, encrypted), 0);
    EXPECT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, encrypted.data(), 512, nullptr, out), 6990);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, nullptr, 0, nullptr, out), 0);
    EXPECT_TRUE(out.empty());

    // Only the 2048-bit key lays out the two chunks.
    tvn_rsa_owner small;
    std::vector<uint8_t> ned = tvn_read_bytes(tvn_fixture_rsa_key(1024, 0x10001, 0).ned);
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&small.ctx, ned.data(), ned.size()), 0);
    EXPECT_EQ(tvn_efuse_protect_bytes(&small.ctx, plain.data(), 512, nullptr, out), -1);
    std::vector<uint8_t> good;
    ASSERT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, plain.data(), 512, nullptr, good), 0);
    EXPECT_EQ(tvn_efuse_restore_bytes(&small.ctx, good.data(), good.size(), out), -1);
}

TEST(InternalKey, LoadsOnlyAWholePrivate2048BitKey) {
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_internal_test_key();
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    std::vector<uint8_t> d_changed = ned;
    d_changed[2 * 552 + 5] ^= 0x40;
    std::vector<uint8_t> e_changed = ned;
    e_changed[552] = 0x02; // 65538: even
    struct key_case {
        const char* name;
        std::vector<uint8_t> bytes; // empty: not written
        mode_t mode;
        bool loads;
    } cases[] = {
        {"NED", ned, 0600, true},
        {"PEM", tvn_read_bytes(key.priv_pem), 0600, true},
        {"NED read-only", ned, 0400, true},
        {"missing", {}, 0600, false},
        {"group-readable", ned, 0640, false},
        {"group-writable", ned, 0620, false},
        {"others-readable", ned, 0604, false},
        {"others-writable", ned, 0602, false},
        {"1024 bits", tvn_read_bytes(tvn_fixture_rsa_key(1024, 0x10001, 0).ned), 0600, false},
        {"4096 bits", tvn_read_bytes(tvn_fixture_rsa_key(4096, 0x10001, 0).ned), 0600, false},
        {"public only (NEX)", tvn_read_bytes(key.nex), 0600, false},
        {"public PEM", tvn_read_bytes(key.pub_pem), 0600, false},
        {"D changed", d_changed, 0600, false},
        {"E even", e_changed, 0600, false},
        {"cut short", tvn_slice(ned, 0, 1696), 0600, false},
        {"empty", std::vector<uint8_t>{}, 0600, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = dir.file("key" + std::to_string(n++));
        if (!c.bytes.empty() || std::string(c.name) == "empty") {
            tvn_write_bytes(path, c.bytes);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        tvn_rsa_owner rsa;
        int rc = tvn_kv_load_key_internal_file(&rsa.ctx, path.c_str());
        EXPECT_EQ(rc, c.loads ? 0 : 6981) << c.name;
        EXPECT_EQ(rsa.ctx.len, c.loads ? 256u : 0u) << c.name;
    }
    // Not a regular file.
    tvn_rsa_owner rsa;
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, dir.path.c_str()), 6981);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, dir.file("fifo").c_str()), 6981);
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, nullptr), 6981);
}
