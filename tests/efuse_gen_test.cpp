/*
 * Runs --efsgen and --efsgen3 on prepared key files and compares the 512-byte pattern they protect
 * with one the tests lay out themselves. A fixture built on first use makes two key chains and
 * their packages; the tests that need these files copy them into a temporary directory of their
 * own, so the shared ones stay unchanged. The success cases undo the protection without the tool's
 * own restore code, the refusal cases pin the codes, and one test calls the pattern generator
 * directly, with no files or keys.
 */
#include "tests/efuse_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/efuse/efuse_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> words(std::initializer_list<const char*> w) {
    return std::vector<std::string>(w.begin(), w.end());
}

// The root key hash recomputed from the root key: every root entry of the
// matrix is the key hash of rkey1, the SHA-256 of its verifier key.
std::vector<uint8_t> root_key_hash(const std::string& root, const std::string& dir) {
    std::vector<uint8_t> vkey = tvn_python_verifier_key(root, dir);
    std::vector<uint8_t> entry = tvn_sha256(vkey.data(), vkey.size());
    // The 32-byte entry goes in four times, so the second SHA-256 runs over 4 * 32 = 128 bytes.
    std::vector<uint8_t> four;
    for (int i = 0; i < 4; ++i)
        four.insert(four.end(), entry.begin(), entry.end());
    return tvn_sha256(four.data(), four.size());
}

// Two directories keep the chains apart, because both use file names such as keymax.bin. The
// directories are declared first and so are destroyed last, after the members that refer to files
// in them. Once built, the tests treat the whole fixture as read-only.
struct gen_fixture {
    tvn_temp_dir dir, dir2;
    tvn_key_chain chain, m4_chain;
    std::vector<uint8_t> root_hash, m4_root_hash, aes, m4_aes;
    gen_fixture() {
        chain = tvn_make_key_chain(dir, 2048, 2048);
        m4_chain = tvn_make_key_chain(dir2, 1024, 1024);
        // The second package gets an AES key of its own.
        tvn_write_bytes(m4_chain.aes, tvn_pattern(32, 901));
        // This has to follow the replacement of the AES key, so that m4.pkg is made from the new
        // one. The relative names resolve in dir2, the working directory of the run.
        tvn_run_result r = tvn_run({"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--aeskey", "aes.key", "--output", "m4.pkg"},
                                   dir2.path);
        // An ASSERT macro cannot be used in a constructor, so a failed setup is thrown. The static
        // in fixture() then stays unbuilt, and the next test that asks for it tries again.
        if (r.status != 0)
            throw std::runtime_error("keybnd3: " + r.out);
        // With a copy beside the first chain's files, the tests can take their inputs from dir
        // alone.
        tvn_copy_file(dir2.file("m4.pkg"), dir.file("m4.pkg"));
        root_hash = root_key_hash(chain.root, dir2.path);
        m4_root_hash = root_key_hash(m4_chain.root, dir2.path);
        std::vector<uint8_t> pkg = tvn_read_bytes(chain.package);
        // Bytes 6944 to 6975 of a package are what the pattern is expected to carry as the AES
        // key. They are read back from the finished package, not from the key file.
        aes = tvn_slice(pkg, 6944, 32);
        m4_aes = tvn_slice(tvn_read_bytes(dir.file("m4.pkg")), 6944, 32);
    }
};

// The first caller pays for making the keys, and later tests in the same process reuse them.
gen_fixture& fixture() {
    static gen_fixture f;
    return f;
}

// Copies the first n bytes, which may be fewer than bytes holds: the m4 key is 32 bytes long but
// 16 of it are placed. Neither range is checked, so the caller must keep at + n within p.
void put(std::vector<uint8_t>& p, size_t at, const std::vector<uint8_t>& bytes, size_t n) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n),
              p.begin() + static_cast<long>(at));
}

// The pattern as the test lays it out.
std::vector<uint8_t> expected(bool aes, bool m4, const std::vector<uint8_t>& aes_key) {
    gen_fixture& f = fixture();
    std::vector<uint8_t> p(512, 0);
    // Two independent choices select the feature bytes. With both an AES key and an m4 package,
    // byte 160 is 0x3F, byte 176 is 0x0C | 0x20 = 0x2C and byte 178 is 0xF0; with neither they are
    // 0x05, 0x00 and 0x30.
    p[160] = aes ? (m4 ? 0x3F : 0x0F) : (m4 ? 0x35 : 0x05);
    p[165] = 0x07;
    p[176] = static_cast<uint8_t>((aes ? 0x0C : 0) | (m4 ? 0x20 : 0));
    p[178] = m4 ? 0xF0 : 0x30;
    // The root hash is present in all four combinations, at 320 to 351. The key is copied only
    // when aes is set, so a case without one may pass whatever key it likes.
    put(p, 320, f.root_hash, 32);
    if (aes)
        put(p, 32, aes_key, 32);
    if (m4) {
        put(p, 80, f.m4_aes, 16);
        put(p, 352, f.m4_root_hash, 32);
    }
    return p;
}

// One command line with the pattern it should give. aes_from_file matters only when aes is set: it
// expects the key the test wrote to aes.bin in place of the one from the package.
struct gen_case {
    const char* name;
    std::vector<std::string> args;
    const char* output; // the name written
    bool aes, m4;
    bool aes_from_file;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// gen_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const gen_case& c, std::ostream* os) {
    *os << c.name;
}

class EfsgenCli : public ::testing::TestWithParam<gen_case> {};

} // namespace

TEST_P(EfsgenCli, RestoredPatternIsTheOneLaidOut) {
    const gen_case& c = GetParam();
    gen_fixture& f = fixture();
    std::vector<uint8_t> aes_file = tvn_pattern(32, 555);
    // Each command gets a fresh directory, because the listing is compared exactly and files from
    // the first run would spoil the second.
    for (const char* command : {"--efsgen", "--efsgen3"}) {
        SCOPED_TRACE(command);
        tvn_temp_dir dir;
        for (const char* name : {"user.pkg", "keymax.bin", "m4.pkg"})
            tvn_copy_file(f.dir.file(name), dir.file(name));
        tvn_write_bytes(dir.file("aes.bin"), aes_file);
        // Taken before the run, so that the check below also catches a temporary file left behind,
        // besides a missing output.
        std::vector<std::string> before = dir.list();
        std::vector<std::string> args = {command};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--debug", "enable", "--level", "x"});
        tvn_run_result r = tvn_run_with_internal_key(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");

        // The plain copy is named after the output: user.pkg.efuse gives user.pkg.efuse.debug.
        const std::string out = c.output, debug = out + ".debug";
        std::vector<std::string> after = before;
        after.push_back(out);
        after.push_back(debug);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(dir.list(), after);
        std::vector<uint8_t> want = expected(c.aes, c.m4, c.aes_from_file ? aes_file : f.aes);
        std::vector<uint8_t> file = tvn_read_bytes(dir.file(out));
        ASSERT_EQ(file.size(), 1024u);
        // The restore leaves the tool's code out, so an error made alike in protecting and
        // restoring cannot cancel itself. It works in a second directory to keep its scratch files
        // away from the outputs.
        tvn_temp_dir work;
        EXPECT_EQ(tvn_independent_restore(file, tvn_internal_test_key().ned, work.path, nullptr),
                  want);
        EXPECT_EQ(tvn_read_bytes(dir.file(debug)), want);
        // The debug copy holds the pattern unencrypted, so it must be accessible to its owner
        // alone.
        struct stat st;
        ASSERT_EQ(stat(dir.file(debug).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// In "package before key matrix" the files "missing" and "x" do not exist, so success shows that a
// package makes the tool ignore both options. Without --output the name is that of the main source
// plus ".efuse"; an m4 package does not change it.
INSTANTIATE_TEST_SUITE_P(
    Sources, EfsgenCli,
    ::testing::Values(
        gen_case{"package", words({"--tvnuserkey", "user.pkg"}), "user.pkg.efuse", true, false,
                 false},
        gen_case{"package before key matrix",
                 words({"--tvnuserkey", "user.pkg", "--rootkeymax", "missing", "--aeskey", "x"}),
                 "user.pkg.efuse", true, false, false},
        gen_case{"key matrix", words({"--rootkeymax", "keymax.bin"}), "keymax.bin.efuse", false,
                 false, false},
        gen_case{"key matrix and AES key",
                 words({"--rootkeymax", "keymax.bin", "--aeskey", "aes.bin", "--output", "o"}), "o",
                 true, false, true},
        gen_case{"package and m4", words({"--tvnuserkey", "user.pkg", "--m4tvnuserkey", "m4.pkg"}),
                 "user.pkg.efuse", true, true, false},
        gen_case{"key matrix and m4",
                 words({"--rootkeymax", "keymax.bin", "--m4tvnuserkey", "m4.pkg"}),
                 "keymax.bin.efuse", false, true, false}));

// The cases share one directory, so a refused run that changed a file would also disturb the cases
// after it.
TEST(EfsgenCliRefusals, CodesAndNothingWritten) {
    gen_fixture& f = fixture();
    tvn_temp_dir dir;
    for (const char* name : {"user.pkg", "keymax.bin", "m4.pkg"})
        tvn_copy_file(f.dir.file(name), dir.file(name));
    tvn_write_bytes(dir.file("k5000"), tvn_pattern(5000, 1));
    tvn_write_bytes(dir.file("m2000"), tvn_pattern(2000, 2));
    tvn_write_bytes(dir.file("aes.bin"), tvn_pattern(32, 3));
    tvn_write_bytes(dir.file("out"), {9, 9}); // an existing output stays
    // Cases with two faults pin which is reported: a missing AES key wins over a 2000-byte key
    // matrix (15831), while the same matrix gives 15812 with a good AES key and 15784 with none. A
    // bad package is refused even when a good key matrix is given, so there is no falling back.
    struct refusal {
        const char* name;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"no source", words({"--output", "out"}), 15803},
        {"5000-byte package", words({"--tvnuserkey", "k5000", "--output", "out"}), 15803},
        {"5000-byte package before key matrix",
         words({"--tvnuserkey", "k5000", "--rootkeymax", "keymax.bin"}), 15803},
        {"missing package", words({"--tvnuserkey", "none", "--rootkeymax", "keymax.bin"}), 15803},
        {"package as AES key", words({"--rootkeymax", "keymax.bin", "--aeskey", "user.pkg"}),
         15816},
        {"2000-byte key matrix", words({"--rootkeymax", "m2000"}), 15784},
        {"2000-byte key matrix with AES key",
         words({"--rootkeymax", "m2000", "--aeskey", "aes.bin"}), 15812},
        {"missing AES key", words({"--rootkeymax", "keymax.bin", "--aeskey", "none"}), 15831},
        {"missing AES key, 2000-byte key matrix",
         words({"--rootkeymax", "m2000", "--aeskey", "none"}), 15831},
        {"missing m4", words({"--tvnuserkey", "user.pkg", "--m4tvnuserkey", "none"}), 15880},
        {"5000-byte m4", words({"--tvnuserkey", "user.pkg", "--m4tvnuserkey", "k5000"}), 15880},
        {"output is the package", words({"--tvnuserkey", "user.pkg", "--output", "user.pkg"}),
         15917},
        {"output is the m4 package",
         words({"--rootkeymax", "keymax.bin", "--m4tvnuserkey", "m4.pkg", "--output", "m4.pkg"}),
         15917},
        {"output is the AES key",
         words({"--rootkeymax", "keymax.bin", "--aeskey", "aes.bin", "--output", "aes.bin"}),
         15917},
        {"missing value", words({"--tvnuserkey", "user.pkg", "--output"}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command : {"--efsgen", "--efsgen3"}) {
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            tvn_expect_refusal(dir, args, c.code, "", TVN_TEST_PROGRAM);
        }
    }
    // No internal key in the directory that the cwd-key copy reads.
    tvn_expect_refusal(dir, words({"--efsgen", "--tvnuserkey", "user.pkg", "--debug", "enable"}),
                       6981, "", TVN_CWDKEY_PROGRAM);
    tvn_expect_refusal(dir, words({"--efsgen", "--rootkeymax", "keymax.bin", "--output", "out"}),
                       6981, "", TVN_CWDKEY_PROGRAM);
}

// A usable key is in place, so the refusals come from the output names. The first run names the
// key file itself; in the second, the debug name o.debug is a symbolic link to it, which comparing
// names alone would not reveal.
TEST(EfsgenCliRefusals, NoOutputReplacesTheInternalKey) {
    gen_fixture& f = fixture();
    tvn_temp_dir dir;
    tvn_copy_file(f.dir.file("user.pkg"), dir.file("user.pkg"));
    tvn_put_cwd_key(dir.path, tvn_read_bytes(tvn_internal_test_key().ned), 0600);
    ASSERT_EQ(symlink("internal_key", dir.file("o.debug").c_str()), 0);
    tvn_expect_refusal(dir,
                       words({"--efsgen", "--tvnuserkey", "user.pkg", "--output", "internal_key"}),
                       15917, "", TVN_CWDKEY_PROGRAM);
    tvn_expect_refusal(
        dir, words({"--efsgen3", "--tvnuserkey", "user.pkg", "--output", "o", "--debug", "enable"}),
        15917, "", TVN_CWDKEY_PROGRAM);
}

TEST(EfuseGenPattern, FeatureBytesOfTheFourSourceSets) {
    // Four different fill values make a swapped or misplaced field visible in the comparison.
    uint8_t hash[32], key[32], m4_hash[32], m4_key[32];
    std::memset(hash, 0x11, 32);
    std::memset(key, 0x22, 32);
    std::memset(m4_hash, 0x33, 32);
    std::memset(m4_key, 0x44, 32);
    struct row {
        bool aes, m4;
        uint8_t b160, b176, b178;
    } rows[] = {
        {false, false, 0x05, 0x00, 0x30},
        {true, false, 0x0F, 0x0C, 0x30},
        {true, true, 0x3F, 0x2C, 0xF0},
        {false, true, 0x35, 0x20, 0xF0},
    };
    for (const auto& r : rows) {
        // A null pointer stands for an absent source. The m4 hash and key are set or left out
        // together.
        tvn_efuse_sources s;
        s.root_hash = hash;
        s.aes_key = r.aes ? key : nullptr;
        s.m4_root_hash = r.m4 ? m4_hash : nullptr;
        s.m4_aes_key = r.m4 ? m4_key : nullptr;
        // The buffer is deliberately left uninitialised: comparing all 512 bytes then also
        // requires the generator to write the zeros.
        uint8_t p[512];
        tvn_efuse_gen_pattern(s, p);
        std::vector<uint8_t> want(512, 0);
        want[160] = r.b160;
        want[165] = 0x07;
        want[176] = r.b176;
        want[178] = r.b178;
        std::fill(want.begin() + 320, want.begin() + 352, 0x11);
        if (r.aes)
            std::fill(want.begin() + 32, want.begin() + 64, 0x22);
        if (r.m4) {
            std::fill(want.begin() + 80, want.begin() + 96, 0x44);
            std::fill(want.begin() + 352, want.begin() + 384, 0x33);
        }
        EXPECT_EQ(std::vector<uint8_t>(p, p + 512), want) << int(r.b160);
    }
}

// The word must match exactly. Other values are no error: the run succeeds and leaves just
// m.efuse, which the later rounds write again in the same directory.
TEST(EfsgenCliDebug, OnlyEnableKeepsAPlainCopy) {
    gen_fixture& f = fixture();
    tvn_temp_dir dir;
    tvn_copy_file(f.dir.file("keymax.bin"), dir.file("m"));
    for (const char* word : {"Enable", "enabled", "1"}) {
        tvn_run_result r = tvn_run_with_internal_key(
            words({"--efsgen", "--rootkeymax", "m", "--debug", word}), dir.path);
        ASSERT_EQ(r.status, 0) << word << r.out;
        EXPECT_EQ(dir.list(), words({"m", "m.efuse"})) << word;
    }
}
