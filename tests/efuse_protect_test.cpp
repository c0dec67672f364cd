/*
 * Tests the protection of patterns in process, from bytes to files. Protecting yields a 512-byte
 * control block under the RSA key followed by the AES-encrypted pattern, and restoring checks and
 * reverses that. Files laid out by the test helpers exercise restore without relying on protect,
 * and damaged ones pin the code of each refusal. Further tests settle which internal key files are
 * accepted and how the file-level calls name, replace and refuse their outputs.
 */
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
#include <sys/stat.h>

namespace {

// The first call puts the key file in place before the loader reads it. ASSERT_EQ returns from
// this helper alone, so after a failed load the calling test still runs on.
void load_internal(tvn_rsa_owner& rsa) {
    tvn_internal_test_key();
    ASSERT_EQ(tvn_kv_load_key_internal(&rsa.ctx), 0);
}

} // namespace

TEST(EfuseProtect, RoundTripWithFreshKeysEachTime) {
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> pattern = tvn_pattern(512, 7);
    std::vector<uint8_t> a, b, back;
    // A null AES key asks for a fresh one. AES-CBC gives equal output for equal key, IV and input,
    // so the differing second halves of a and b show that the key material changed between the
    // calls.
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
    // The public operation opens the block, in which bytes 64 to 95 are the AES key. The IV after
    // it is not compared, since the caller did not supply one.
    ASSERT_EQ(tvn_rsa_block_public(&rsa.ctx, block.data()), 0);
    EXPECT_EQ(tvn_slice(block, 64, 32), key);
}

TEST(EfuseProtect, PatternsLaidOutByTheTestRestore) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    tvn_rsa_owner rsa;
    load_internal(rsa);
    // The 1024-byte size is needed to test the order of the payload: its first 512 encrypted bytes
    // are stored at the end of the file, after the second 512. With 512 bytes there is nothing to
    // swap.
    for (size_t size : {512u, 1024u}) {
        std::vector<uint8_t> plain = tvn_pattern(size, static_cast<uint32_t>(size) + 1);
        std::vector<uint8_t> file = tvn_lay_out_protected(plain, key), back;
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
    std::vector<uint8_t> good = tvn_lay_out_protected(plain, key);
    // Flips one bit of the finished file, leaving its size and the other bytes as they were.
    auto flipped = [&](size_t at) {
        std::vector<uint8_t> f = good;
        f[at] ^= 0x01;
        return f;
    };
    // Changes a length field before the RSA step, so the block still opens with the right key and
    // disagrees only in its contents.
    auto field = [&](size_t at, uint32_t value) {
        return tvn_lay_out_protected(plain, key, [=](uint8_t* b) { put_u32_le(b + at, value); });
    };
    // The codes tell the stages apart: 2143 for no input, 2148 for a block that does not open as a
    // control block under this key, and 6994 for one that opens but does not fit the payload. The
    // payload is 512 bytes, so the edited lengths are 512 + 512 = 1024 and 512 - 512 = 0.
    struct restore_case {
        const char* name;
        std::vector<uint8_t> file;
        int code;
    } cases[] = {
        {"empty", {}, 2143},
        {"another key", tvn_lay_out_protected(plain, other), 2148},
        {"never protected", tvn_pattern(1024, 3), 2148},
        {"payload byte at 512", flipped(512), 6994},
        {"payload byte at 1023", flipped(1023), 6994},
        {"hashed length + 512", field(24, 1024), 6994},
        {"encrypted length - 512", field(28, 0), 6994},
        {"block alone", tvn_slice(good, 0, 512), 6994},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that the check below proves a refusal clears the output.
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
    // Empty input counts as success and gives empty output, with no control block added.
    EXPECT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, nullptr, 0, nullptr, out), 0);
    EXPECT_TRUE(out.empty());

    // Only the 2048-bit key lays out the two chunks.
    tvn_rsa_owner small;
    std::vector<uint8_t> ned = tvn_read_bytes(tvn_fixture_rsa_key(1024, 0x10001, 0).ned);
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&small.ctx, ned.data(), ned.size()), 0);
    EXPECT_EQ(tvn_efuse_protect_bytes(&small.ctx, plain.data(), 512, nullptr, out), -1);
    // A properly protected file is used here, so the key size is the one thing wrong in the
    // restore.
    std::vector<uint8_t> good;
    ASSERT_EQ(tvn_efuse_protect_bytes(&rsa.ctx, plain.data(), 512, nullptr, good), 0);
    EXPECT_EQ(tvn_efuse_restore_bytes(&small.ctx, good.data(), good.size(), out), -1);
}

TEST(InternalKey, LoadsOnlyAWholePrivate2048BitKey) {
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_internal_test_key();
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    std::vector<uint8_t> d_changed = ned;
    // The numbers lie in slots of 552 bytes, with E in the second and D in the third. One bit of D
    // changes and the rest stays valid, so the loader has to check that the key's parts belong
    // together.
    d_changed[2 * 552 + 5] ^= 0x40;
    std::vector<uint8_t> e_changed = ned;
    // E is stored low byte first, so 01 00 01 becomes 02 00 01.
    e_changed[552] = 0x02; // 65538: even
    struct key_case {
        const char* name;
        std::vector<uint8_t> bytes; // empty: not written
        mode_t mode;
        bool loads;
    } cases[] = {
        {"NED", ned, 0600, true},
        {"PEM", tvn_tool_pem_of(key), 0600, true},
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
        // Both "missing" and "empty" have no bytes, so the name decides whether a file is made.
        // The mode is set by chmod because the umask could otherwise strip the very bits under
        // test.
        if (!c.bytes.empty() || std::string(c.name) == "empty") {
            tvn_write_bytes(path, c.bytes);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        // A new context for each case makes the length check meaningful: 2048 / 8 = 256 after a
        // load, and 0 when a refusal has left no part of a key behind.
        tvn_rsa_owner rsa;
        int rc = tvn_kv_load_key_internal_file(&rsa.ctx, path.c_str());
        EXPECT_EQ(rc, c.loads ? 0 : 6981) << c.name;
        EXPECT_EQ(rsa.ctx.len, c.loads ? 256u : 0u) << c.name;
    }
    // Not a regular file.
    tvn_rsa_owner rsa;
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, dir.path.c_str()), 6981);
    // The mode is acceptable, so the file type must cause the refusal. A plain blocking open of a
    // FIFO for reading would wait for a writer and hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, dir.file("fifo").c_str()), 6981);
    EXPECT_EQ(tvn_kv_load_key_internal_file(&rsa.ctx, nullptr), 6981);
}

TEST(EfuseFiles, ProtectInPlaceAndRestoreToDec) {
    tvn_temp_dir dir;
    std::vector<uint8_t> pattern = tvn_pattern(512, 31), aes = tvn_pattern(32, 32);
    const std::string path = dir.file("p"), empty = dir.file("e");
    tvn_write_bytes(path, pattern);
    tvn_write_bytes(empty, {});
    tvn_write_bytes(dir.file("k"), aes);
    tvn_internal_test_key();
    ASSERT_EQ(tvn_efuse_encrypt(path.c_str(), dir.file("k").c_str()), 0);
    std::vector<uint8_t> file = tvn_read_bytes(path);
    ASSERT_EQ(file.size(), 1024u);
    // With a null output name the result goes to the input's name plus ".dec".
    ASSERT_EQ(tvn_efuse_decrypt(path.c_str(), nullptr), 0);
    EXPECT_EQ(tvn_read_bytes(path + ".dec"), pattern);
    struct stat st;
    ASSERT_EQ(stat((path + ".dec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    tvn_rsa_owner rsa;
    load_internal(rsa);
    std::vector<uint8_t> block = tvn_slice(file, 0, 512);
    // Works on a copy of the first 512 bytes and shows that the key read from file k is the one
    // stored in the block.
    ASSERT_EQ(tvn_ctrl_blk_restore(&rsa.ctx, block.data()), 0);
    EXPECT_EQ(tvn_slice(block, 64, 32), aes);

    // An empty file stays empty; a restore onto its input or of nothing fails.
    EXPECT_EQ(tvn_efuse_encrypt(empty.c_str(), nullptr), 0);
    EXPECT_TRUE(tvn_read_bytes(empty).empty());
    EXPECT_EQ(tvn_efuse_decrypt(empty.c_str(), nullptr), 2143);
    EXPECT_EQ(tvn_efuse_decrypt(path.c_str(), path.c_str()), 7106);
    EXPECT_EQ(tvn_efuse_decrypt(path.c_str(), dir.file("nodir/x").c_str()), 7106);
    EXPECT_EQ(tvn_efuse_decrypt(dir.file("none").c_str(), nullptr), 7089);
    EXPECT_EQ(tvn_efuse_encrypt(dir.file("none").c_str(), nullptr), 7089);
    // After the failed calls the protected file is unchanged, and the listing shows neither
    // partial outputs nor an e.dec.
    EXPECT_EQ(tvn_read_bytes(path), file);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"e", "k", "p", "p.dec"}));
}
