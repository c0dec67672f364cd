/*
 * Runs the efsproc command on patterns and checks what it writes, what it refuses and which key
 * files it accepts. Protecting turns a 512-byte pattern into a protected control block followed by
 * the encrypted payload; the option decrypt reverses that, and debug also writes a restored copy.
 * Helpers restore the tool's output and lay out inputs for decryption, so the two directions can
 * be tested apart. The key tests use a program that takes its key from the working directory,
 * where content and mode can be varied.
 */
#include "tests/efuse_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::vector<std::string> k_efsproc = {"--efsproc"};

// The mask includes the set-id and sticky bits, so a comparison with 0600 rules those out too. A
// failed stat gives 0, which matches no expected mode.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<uint8_t> zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

std::vector<std::string> args(std::initializer_list<const char*> words) {
    return std::vector<std::string>(words.begin(), words.end());
}

// The protected pattern restored without the tool, in a directory of its own.
std::vector<uint8_t> restore_independently(const std::vector<uint8_t>& file,
                                           std::vector<uint8_t>* block = nullptr) {
    // The separate directory keeps intermediate files out of the listings that the tests compare.
    // When block is given, it receives the control block in plain form.
    tvn_temp_dir work;
    return tvn_independent_restore(file, tvn_internal_test_key().ned, work.path, block);
}

} // namespace

// The control block cannot be read from the file directly. The restore helper hands it out in cb,
// and the field checks work on that copy.
TEST(EfsprocCli, ProtectsA512BytePatternAsTheBlockDescribes) {
    tvn_temp_dir dir;
    std::vector<uint8_t> pattern = tvn_pattern(512, 41);
    tvn_write_bytes(dir.file("p.bin"), pattern);
    tvn_run_result r = tvn_run_with_internal_key(args({"--efsproc", "--input", "p.bin"}), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), args({"p.bin", "p.bin.efuse"}));
    std::vector<uint8_t> file = tvn_read_bytes(dir.file("p.bin.efuse"));
    ASSERT_EQ(file.size(), 1024u);

    std::vector<uint8_t> cb;
    EXPECT_EQ(restore_independently(file, &cb), pattern);
    ASSERT_EQ(cb.size(), 512u);
    EXPECT_EQ(tvn_le16(cb, 0), 0);
    EXPECT_EQ(tvn_le16(cb, 2), 512);
    EXPECT_EQ(tvn_le16(cb, 4), 1);
    EXPECT_EQ(tvn_le16(cb, 6), 1);
    EXPECT_EQ(std::string(cb.begin() + 12, cb.begin() + 16), "TVNC");
    EXPECT_EQ(tvn_le32(cb, 16), 512u);
    EXPECT_EQ(tvn_le32(cb, 20), 512u);
    EXPECT_EQ(tvn_le32(cb, 24), 512u);
    EXPECT_EQ(tvn_le32(cb, 28), 512u);
    // The hash is over the encrypted bytes as they stand in the file, not over the pattern.
    EXPECT_EQ(tvn_slice(cb, 32, 32), tvn_sha256(file.data() + 512, 512));
    EXPECT_EQ(tvn_slice(cb, 112, 24), zeros(24));
    std::string stamp(reinterpret_cast<const char*>(cb.data() + 136));
    EXPECT_EQ(stamp.size(), 26u);
    EXPECT_EQ(stamp.substr(0, 7), "AES-CBC");
    EXPECT_EQ(stamp[11], '/');
    // The stamp fills 136 to 161 and its terminator is at 162, so the zeros start at 163 and reach
    // the size word at 250.
    EXPECT_EQ(tvn_slice(cb, 163, 87), zeros(87));
    EXPECT_EQ(tvn_le16(cb, 250), 512);
    EXPECT_EQ(std::string(cb.begin() + 252, cb.begin() + 256), "TVNC");
    EXPECT_EQ(tvn_slice(cb, 256, 80), zeros(80));
    // Bytes 8 to 11 and 336 to 511 are random: not all zero.
    EXPECT_NE(tvn_slice(cb, 336, 176), zeros(176));

    // A second run protects under other keys; both restore.
    ASSERT_EQ(tvn_run_with_internal_key(
                  args({"--efsproc", "--input", "p.bin", "--output", "second"}), dir.path)
                  .status,
              0);
    std::vector<uint8_t> second = tvn_read_bytes(dir.file("second"));
    // Both halves differ although the pattern is the same: the block carries new random bytes, key
    // and IV, and the payload is encrypted under that key.
    EXPECT_NE(tvn_slice(second, 0, 512), tvn_slice(file, 0, 512));
    EXPECT_NE(tvn_slice(second, 512, 512), tvn_slice(file, 512, 512));
    std::vector<uint8_t> cb2;
    EXPECT_EQ(restore_independently(second, &cb2), pattern);
    EXPECT_NE(tvn_slice(cb2, 8, 4), tvn_slice(cb, 8, 4));
    EXPECT_NE(tvn_slice(cb2, 64, 48), tvn_slice(cb, 64, 48));
}

TEST(EfsprocCli, DebugAndDecryptGiveThePatternBack) {
    tvn_temp_dir dir;
    std::vector<uint8_t> pattern = tvn_pattern(512, 42);
    tvn_write_bytes(dir.file("p"), pattern);
    tvn_run_result r = tvn_run_with_internal_key(
        args({"--efsproc", "--input", "p", "--option", "debug"}), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // The debug copy is named after the protected file, not after the input. It holds the pattern
    // in clear, hence the check for mode 0600.
    EXPECT_EQ(dir.list(), args({"p", "p.efuse", "p.efuse.dec"}));
    EXPECT_EQ(tvn_read_bytes(dir.file("p.efuse.dec")), pattern);
    EXPECT_EQ(mode_of(dir.file("p.efuse.dec")), 0600u);

    // --o is --output: output and option share a tag.
    r = tvn_run_with_internal_key(
        args({"--efsproc", "--input", "p.efuse", "--option", "decrypt", "--o", "back"}), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("back")), pattern);
    EXPECT_EQ(mode_of(dir.file("back")), 0600u);
    // Without an output name decrypt adds .dec to the input's name, so this run replaces the debug
    // copy and the listing gains just back.
    r = tvn_run_with_internal_key(args({"--efsproc", "--input", "p.efuse", "--option", "decrypt"}),
                                  dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("p.efuse.dec")), pattern);
    EXPECT_EQ(dir.list(), args({"back", "p", "p.efuse", "p.efuse.dec"}));

    // A protected pattern without "decrypt" (or with "debug") writes nothing.
    for (const char* option : {"debug", "Decrypt"}) {
        // The option word is case-sensitive, so Decrypt does not restore. The run still reports
        // success, and the listing further down shows that no p.efuse.efuse appears.
        r = tvn_run_with_internal_key(args({"--efsproc", "--input", "p.efuse", "--option", option}),
                                      dir.path);
        EXPECT_EQ(r.status, 0) << option;
    }
    r = tvn_run_with_internal_key(args({"--efsproc", "--input", "p.efuse"}), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), args({"back", "p", "p.efuse", "p.efuse.dec"}));
}

TEST(EfsprocCli, Restores1536BytesLaidOutByTheTest) {
    if (tvn_release_010)
        GTEST_SKIP() << "0.10 restores 1024-byte patterns only";
    tvn_temp_dir dir;
    std::vector<uint8_t> plain = tvn_pattern(1024, 43);
    // 1024 bytes of pattern and 512 of control block make 1536, so the payload spans two blocks
    // instead of one.
    tvn_write_bytes(dir.file("big"), tvn_lay_out_protected(plain, tvn_internal_test_key()));
    tvn_run_result r = tvn_run_with_internal_key(
        args({"--efsproc", "--input", "big", "--option", "decrypt"}), dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvn_read_bytes(dir.file("big.dec")), plain);
}

TEST(EfsprocCli, Refusals) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    std::vector<uint8_t> plain = tvn_pattern(512, 44);
    std::vector<uint8_t> good = tvn_lay_out_protected(plain, key);
    std::vector<uint8_t> flipped = good;
    // Offset 700 lies in the payload (512 to 1023), so the control block still reads correctly and
    // the mismatch shows in the hash.
    flipped[700] ^= 0x80;
    // Lays out a protected file after storing value in little-endian order at offset at of the
    // control block. For example, field(28, 1024) stores 00 04 00 00, an encrypted length twice
    // the 512 bytes present.
    auto field = [&](size_t at, uint32_t value) {
        return tvn_lay_out_protected(plain, key, [=](uint8_t* b) {
            for (int i = 0; i < 4; ++i)
                b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        });
    };
    std::vector<uint8_t> shaped; // a plain control block in front of 0 bytes
    {
        tvn_temp_dir work;
        std::vector<uint8_t> cb;
        restore_independently(good, &cb);
        shaped = cb;
    }
    // Codes group by cause: 20345 for an input not named or not there, 20351 for a wrong size,
    // 2148 for a block that shows no magic once decrypted, 6994 for lengths or a hash that do not
    // fit, 7106 for an unusable output. With another key the block decrypts to noise, hence 2148.
    // The shaped input has the right size of 512 but is refused with 6990 for being a control
    // block already.
    struct efsproc_case {
        const char* name;
        std::vector<uint8_t> input; // written as "in"
        std::vector<std::string> extra;
        int code;
    } cases[] = {
        {"1000 bytes", tvn_pattern(1000, 1), {"--input", "in"}, 20351},
        {"empty", {}, {"--input", "in", "--option", "decrypt"}, 20351},
        {"no input", {}, {"--option", "decrypt"}, 20345},
        {"missing input", {}, {"--input", "nothing"}, 20345},
        {"another key",
         tvn_lay_out_protected(plain, tvn_other_internal_key()),
         {"--input", "in", "--option", "decrypt", "--output", "out"},
         2148},
        {"never protected", tvn_pattern(1024, 2), {"--input", "in", "--option", "decrypt"}, 2148},
        {"payload byte flipped", flipped, {"--input", "in", "--option", "decrypt"}, 6994},
        {"hashed length off by 512", field(24, 0), {"--input", "in", "--option", "decrypt"}, 6994},
        {"encrypted length off by 512",
         field(28, 1024),
         {"--input", "in", "--option", "decrypt"},
         6994},
        {"control block to protect", shaped, {"--input", "in", "--output", "out"}, 6990},
        {"output is the input",
         good,
         {"--input", "in", "--option", "decrypt", "--output", "in"},
         7106},
        {"protect over the input", plain, {"--input", "in", "--output", "in"}, 7106},
        // An output that cannot be created fails as the copy onto it.
        {"protect into no directory", plain, {"--input", "in", "--output", "nodir/x"}, 7106},
        {"protect onto a directory", plain, {"--input", "in", "--output", "."}, 7106},
        {"restore into no directory",
         good,
         {"--input", "in", "--option", "decrypt", "--output", "nodir/x"},
         7106},
        {"restore onto a directory",
         good,
         {"--input", "in", "--option", "decrypt", "--output", "."},
         7106},
        {"missing value", plain, {"--input", "in", "--output"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn_temp_dir dir;
        // An empty vector means that in is not created. The row named empty is the exception, as
        // it needs a real file of 0 bytes.
        if (!c.input.empty() || std::string(c.name) == "empty")
            tvn_write_bytes(dir.file("in"), c.input);
        tvn_write_bytes(dir.file("out"), {1, 2, 3}); // an existing output stays
        std::vector<std::string> a = k_efsproc;
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        tvn_expect_refusal(dir, a, c.code, "", TVN_TEST_PROGRAM);
    }
    // The restored debug copy would land on the input.
    tvn_temp_dir dir;
    // Output x plus .dec gives x.dec, the input's own name. The clash concerns the second file, so
    // it has to be found before the first is written.
    tvn_write_bytes(dir.file("x.dec"), plain);
    tvn_expect_refusal(
        dir, args({"--efsproc", "--input", "x.dec", "--output", "x", "--option", "debug"}), 7106,
        "", TVN_TEST_PROGRAM);
}

TEST(EfsprocCli, InternalKeyRefusals) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    std::vector<uint8_t> d_changed = ned;
    // One flipped bit at offset 2 * 552 + 9 = 1113 keeps the file's length, so the change can be
    // noticed only through the contents.
    d_changed[2 * 552 + 9] ^= 0x01;
    // The rows vary presence, permissions or content of the key file, and all expect 6981 in both
    // directions. The group-readable row holds the right key, so its mode alone is the cause.
    struct key_case {
        const char* name;
        std::vector<uint8_t> key; // empty: no key file
        mode_t mode;
    } cases[] = {
        {"missing", {}, 0600},
        {"group-readable", ned, 0640},
        {"1024 bits", tvn_read_bytes(tvn_fixture_rsa_key(1024, 0x10001, 0).ned), 0600},
        {"public only", tvn_read_bytes(key.nex), 0600},
        {"D changed", d_changed, 0600},
    };
    std::vector<uint8_t> plain = tvn_pattern(512, 45);
    // Laid out under the right key, so a refusal to decrypt comes from the key file and not from
    // this input.
    std::vector<uint8_t> good = tvn_lay_out_protected(plain, key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn_temp_dir dir;
        if (!c.key.empty())
            tvn_put_cwd_key(dir.path, c.key, c.mode);
        tvn_write_bytes(dir.file("p"), plain);
        tvn_write_bytes(dir.file("q"), good);
        tvn_expect_refusal(dir, args({"--efsproc", "--input", "p", "--option", "debug"}), 6981, "",
                           TVN_CWDKEY_PROGRAM);
        tvn_expect_refusal(dir, args({"--efsproc", "--input", "q", "--option", "decrypt"}), 6981,
                           "", TVN_CWDKEY_PROGRAM);
    }
    // The same key, whole and private, restores; so does its PEM form.
    for (const std::vector<uint8_t>& file : {tvn_read_bytes(key.ned), tvn_tool_pem_of(key)}) {
        tvn_temp_dir dir;
        tvn_put_cwd_key(dir.path, file, 0600);
        tvn_write_bytes(dir.file("q"), good);
        tvn_run_result r = tvn_run_with_cwd_key(
            args({"--efsproc", "--input", "q", "--option", "decrypt"}), dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(tvn_read_bytes(dir.file("q.dec")), plain);
    }
}

TEST(EfsprocCli, NoOutputReplacesTheInternalKey) {
    const tvn_fixture_key& key = tvn_internal_test_key();
    std::vector<uint8_t> plain = tvn_pattern(512, 46);
    tvn_temp_dir dir;
    tvn_put_cwd_key(dir.path, tvn_read_bytes(key.ned), 0600);
    tvn_write_bytes(dir.file("p"), plain);
    tvn_write_bytes(dir.file("q"), tvn_lay_out_protected(plain, key));
    // The restored debug copy would land on the key through a link.
    ASSERT_EQ(symlink("internal_key", dir.file("o.dec").c_str()), 0);
    // The third case names o, which is not the key, but its debug copy o.dec is a link to
    // internal_key. Comparing names would miss that; the check has to see which file a path leads
    // to.
    const std::vector<std::string> cases[] = {
        {"--efsproc", "--input", "p", "--output", "internal_key"},
        {"--efsproc", "--input", "q", "--option", "decrypt", "--output", "internal_key"},
        {"--efsproc", "--input", "p", "--output", "o", "--option", "debug"},
    };
    for (const auto& a : cases)
        tvn_expect_refusal(dir, a, 7106, "", TVN_CWDKEY_PROGRAM);
}
