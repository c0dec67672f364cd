// mkpsd and mkcusid: the password and customer identifier patterns.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <sys/stat.h>

namespace {

// Runs the mkpsd and mkcusid commands and checks the 512-byte pattern file they write, byte by
// byte, along with the printed text, exit status and file mode. The salt changes from run to run,
// so the mkpsd tests read it back from the printed dump and let python3 recompute the stored
// digest from it. Tables of parameters supply the accepted forms and the refusals, and each test
// works in a temporary directory of its own.
constexpr size_t k_pattern = 512;
// Exactly 16 characters, since the refusal table shows 15 and 17 turned away. It holds no quote or
// backslash, so it can be pasted unescaped into the python script below.
constexpr const char* k_password = "Pa55word-0123456";

// Gives 0 when stat fails, so a missing file fails the comparison with 0600 instead of passing
// unnoticed.
mode_t file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The salt that mkpsd printed: four "0x%02X, " items (0.10: "%02X ").
std::vector<uint8_t> printed_salt(const std::string& out) {
    std::smatch m;
    std::regex item(tvn_release_010
                        ? "^([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) $"
                        : "^0x([0-9A-F]{2}), 0x([0-9A-F]{2}), 0x([0-9A-F]{2}), 0x([0-9A-F]{2}), $");
    // The whole output has to match, trailing space included, so one extra character printed
    // yields an empty vector. Callers therefore check for a size of 4 before using the salt.
    if (!std::regex_match(out, m, item))
        return {};
    std::vector<uint8_t> salt;
    // Group 0 is the entire match, so the bytes start at group 1; "1A" is read in base 16 and
    // becomes 26.
    for (int i = 1; i <= 4; ++i)
        salt.push_back(static_cast<uint8_t>(std::stoul(m[i].str(), nullptr, 16)));
    return salt;
}

// The stored value recomputed by python3: 32 rounds of SHA-224 over the
// previous digest, the password and the salt; then the salt.
std::string python_stored_value(const std::string& password, const std::vector<uint8_t>& salt,
                                const std::string& dir) {
    // The first round starts from 28 zero bytes as its previous digest. The result is 28 digest
    // bytes and 4 salt bytes, printed as 64 hex digits with no newline so that it compares
    // directly with tvn_hex output.
    std::string script = "import hashlib\n"
                         "pw = b'" +
                         password + "'\nsalt = bytes.fromhex('" + tvn_hex(salt) +
                         "')\n"
                         "d = bytes(28)\n"
                         "for _ in range(32):\n"
                         "    d = hashlib.sha224(d + pw + salt).digest()\n"
                         "print((d + salt).hex(), end='')\n";
    // The script stays behind in dir, so a test that checks the directory listing must do so
    // before calling this function.
    tvn_write_text(dir + "/stored.py", script);
    tvn_run_result r = tvn_shell("python3 stored.py", dir);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// What one --option word should leave in the pattern: the 32-bit mask at offset 12, the offset of
// the 32-byte stored value, and the bytes at offsets 6 and 8.
struct password_form {
    const char* word;
    uint32_t mask;
    size_t stored_at;
    uint8_t byte6, byte8;
};

// gtest finds this by argument-dependent lookup and prints the option word for a failing case
// instead of the struct's raw bytes.
void PrintTo(const password_form& f, std::ostream* os) {
    *os << f.word;
}

class MkPsdForms : public ::testing::TestWithParam<password_form> {};

TEST_P(MkPsdForms, BitsMaskAndSaltedDigest) {
    const password_form& f = GetParam();
    tvn_temp_dir dir;
    tvn_run_result r =
        tvn_run({"--mkpsd", "--password", k_password, "--option", f.word, "--output", "pw.efuse"},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> salt = printed_salt(r.out);
    ASSERT_EQ(salt.size(), 4u) << r.out;

    std::vector<uint8_t> pattern = tvn_read_bytes(dir.file("pw.efuse"));
    ASSERT_EQ(pattern.size(), k_pattern);
    EXPECT_EQ(file_mode(dir.file("pw.efuse")), 0600u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"pw.efuse"})); // no ".dec" copy
    std::string stored = tvn_hex(tvn_slice(pattern, f.stored_at, 32));
    EXPECT_EQ(stored, python_stored_value(k_password, salt, dir.path));
    // The salt closes the stored value: for "scan" the value starts at 160, so the salt sits at
    // 188 to 191.
    EXPECT_EQ(tvn_slice(pattern, f.stored_at + 28, 4), salt);
    EXPECT_EQ(tvn_le32(pattern, 12), f.mask);
    EXPECT_EQ(pattern[6], f.byte6);
    EXPECT_EQ(pattern[8], f.byte8);
    // Whatever lies outside the checked fields must be zero, which catches a stray write anywhere
    // else. For "jtag" the loop skips 6, 8, 12 to 15 and 128 to 159.
    for (size_t i = 0; i < k_pattern; ++i) {
        if (i == 6 || i == 8 || (i >= 12 && i < 16) || (i >= f.stored_at && i < f.stored_at + 32))
            continue;
        ASSERT_EQ(pattern[i], 0) << i;
    }
    // The salt dump is all that is printed: neither the password nor the digest.
    EXPECT_EQ(r.out.size(), 4 * (tvn_release_010 ? 3u : 6u));
}

// "jtagusb" expects byte 6 of "jtag" and byte 8 of "usb" around a single stored value at 128. The
// word also becomes the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, MkPsdForms,
                         ::testing::Values(password_form{"jtag", 0x300, 128, 0x10, 0x00},
                                           password_form{"usb", 0x300, 128, 0x00, 0x02},
                                           password_form{"scan", 0xC00, 160, 0x08, 0x00},
                                           password_form{"jtagusb", 0x300, 128, 0x10, 0x02}),
                         [](const auto& info) { return std::string(info.param.word); });

TEST(MkPsd, TwoRunsDrawDifferentSalts) {
    tvn_temp_dir dir;
    std::vector<std::vector<uint8_t>> patterns;
    for (const char* name : {"a.efuse", "b.efuse"}) {
        tvn_run_result r = tvn_run(
            {"--mkpsd", "--password", k_password, "--option", "jtag", "--output", name}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        patterns.push_back(tvn_read_bytes(dir.file(name)));
    }
    EXPECT_NE(tvn_slice(patterns[0], 128, 32), tvn_slice(patterns[1], 128, 32));
    // 156 is 128 + 28, the start of the salt. The check above covers digest and salt together;
    // this one shows that the salt itself differs.
    EXPECT_NE(tvn_slice(patterns[0], 156, 4), tvn_slice(patterns[1], 156, 4));
}

using refusal_case = tvn_refusal_case;

class PatternRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(PatternRefusal, WritesNothing) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    // A file already stands at the output name, so a refused run has something it could wrongly
    // truncate or replace.
    tvn_write_text(dir.file("out.efuse"), "earlier output");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// "JTAG" is refused because option words are case sensitive. The long hex zero gets the length
// message, as a zero value is treated as text and this text exceeds eight characters. "ABCD"
// passes the length check and fails later, at the output name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternRefusal,
    ::testing::Values(
        refusal_case{
            "MkPsdNoPassword", {"--mkpsd", "--option", "jtag", "--output", "out.efuse"}, 8442, ""},
        refusal_case{"MkPsd15Characters",
                     {"--mkpsd", "--password", "123456789012345", "--option", "jtag", "--output",
                      "out.efuse"},
                     8447,
                     "tvn log : Invalid password ! [16 chars]\n"},
        refusal_case{"MkPsd17Characters",
                     {"--mkpsd", "--password", "12345678901234567", "--option", "jtag", "--output",
                      "out.efuse"},
                     8447,
                     "tvn log : Invalid password ! [16 chars]\n"},
        refusal_case{"MkPsdNoOption",
                     {"--mkpsd", "--password", k_password, "--output", "out.efuse"},
                     8462,
                     ""},
        refusal_case{
            "MkPsdOtherOption",
            {"--mkpsd", "--password", k_password, "--option", "JTAG", "--output", "out.efuse"},
            8466,
            ""},
        refusal_case{"MkPsdMissingValue",
                     {"--mkpsd", "--option", "jtag", "--output", "out.efuse", "--password"},
                     -1,
                     ""},
        refusal_case{"MkCusIdNoId", {"--mkcusid", "--output", "out.efuse"}, 8630, ""},
        refusal_case{
            "MkCusIdMissingValue", {"--mkcusid", "--output", "out.efuse", "--customerid"}, -1, ""},
        refusal_case{"MkCusIdNineCharacters",
                     {"--mkcusid", "--customerid", "ABCDEFGHI", "--output", "out.efuse"},
                     8635,
                     "tvn log : Invalid customer ID  ! [5-8 chars]\n"},
        refusal_case{"MkCusIdThreeCharacters",
                     {"--mkcusid", "--customerid", "ABC", "--output", "out.efuse"},
                     8635,
                     "tvn log : Invalid customer ID  ! [5-8 chars]\n"},
        refusal_case{"MkCusIdHexZeroTooLong",
                     {"--mkcusid", "--customerid", "0x000000000", "--output", "out.efuse"},
                     8635,
                     "tvn log : Invalid customer ID  ! [5-8 chars]\n"},
        refusal_case{"MkCusIdNoOutput", {"--mkcusid", "--customerid", "ABCD"}, 8653, ""},
        refusal_case{"MkCusIdOutputCannotBeCreated",
                     {"--mkcusid", "--customerid", "ABCD", "--output", "nodir/out.efuse"},
                     8659,
                     ""},
        refusal_case{"MkCusIdOutputIsADirectory",
                     {"--mkcusid", "--customerid", "ABCD", "--output", "."},
                     8659,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// These fail after the salt dump, so the salt stands in front of the line.
struct late_refusal {
    const char* name;
    std::vector<std::string> args;
    // The full code, as it appears in the failure line; the exit status carries just its low byte.
    int code;
};

void PrintTo(const late_refusal& c, std::ostream* os) {
    *os << c.name;
}

class MkPsdLateRefusal : public ::testing::TestWithParam<late_refusal> {};

TEST_P(MkPsdLateRefusal, WritesNothing) {
    const late_refusal& c = GetParam();
    tvn_temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    tvn_write_text(dir.file("out.efuse"), "earlier output");
    std::vector<std::string> before = dir.list();
    tvn_run_result r = tvn_run(c.args, dir.path);
    // For example 8533 is 0x2155, so the process exits with 0x55, which is 85.
    EXPECT_EQ(r.status, c.code & 0xFF);
    std::string line = tvn_fail_line("mkpsd", c.code);
    // Guards the subtractions below: with output shorter than the line the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
    // What precedes the failure line must be the salt dump and nothing more.
    EXPECT_EQ(printed_salt(r.out.substr(0, r.out.size() - line.size())).size(), 4u) << r.out;
    EXPECT_EQ(dir.list(), before);
    // "earlier output" is 14 bytes long; the listing alone would not reveal a truncated file.
    EXPECT_EQ(tvn_read_bytes(dir.file("out.efuse")).size(), 14u);
}

// 8533 is expected when no output name is recognised, 8539 when a name is given but cannot be
// opened as a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, MkPsdLateRefusal,
    ::testing::Values(
        late_refusal{"NoOutput", {"--mkpsd", "--password", k_password, "--option", "usb"}, 8533},
        // "--o" fits both output and option, whose tags differ: ambiguous.
        late_refusal{"AmbiguousPrefix",
                     {"--mkpsd", "--password", k_password, "--option", "usb", "--o", "out.efuse"},
                     8533},
        late_refusal{
            "OutputCannotBeCreated",
            {"--mkpsd", "--password", k_password, "--option", "usb", "--output", "nodir/out.efuse"},
            8539},
        late_refusal{"OutputIsADirectory",
                     {"--mkpsd", "--password", k_password, "--option", "usb", "--output", "sub"},
                     8539}),
    [](const auto& info) { return std::string(info.param.name); });

struct customer_case {
    const char* name;
    const char* id;
    // The full eight bytes expected at offset 264, with zeros filling up a shorter identifier.
    std::vector<uint8_t> stored;
};

void PrintTo(const customer_case& c, std::ostream* os) {
    *os << c.name;
}

class MkCusId : public ::testing::TestWithParam<customer_case> {};

TEST_P(MkCusId, StoresTheIdentifierAt264) {
    const customer_case& c = GetParam();
    tvn_temp_dir dir;
    // The command has to replace this file completely, and the 0600 mode checked below must hold
    // although the name was already taken.
    tvn_write_text(dir.file("id.efuse"), "earlier output");
    tvn_run_result r =
        tvn_run({"--mkcusid", "--customerid", c.id, "--output", "id.efuse"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Unlike mkpsd, which prints its salt, a successful mkcusid is silent.
    EXPECT_EQ(r.out, "");
    std::vector<uint8_t> pattern = tvn_read_bytes(dir.file("id.efuse"));
    ASSERT_EQ(pattern.size(), k_pattern);
    EXPECT_EQ(file_mode(dir.file("id.efuse")), 0600u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"id.efuse"}));
    // Read as little-endian, so of bytes 12 to 15 only byte 14 is set, to 1.
    EXPECT_EQ(tvn_le32(pattern, 12), 0x10000u);
    EXPECT_EQ(tvn_slice(pattern, 264, 8), c.stored);
    // Bytes 6 and 8, which mkpsd may set, must stay zero here as well.
    for (size_t i = 0; i < k_pattern; ++i) {
        if ((i >= 12 && i < 16) || (i >= 264 && i < 272))
            continue;
        ASSERT_EQ(pattern[i], 0) << i;
    }
}

// A hex identifier is stored lowest byte first, so 0x0102030405060708 begins with 8. Parsing ends
// at the first character that is not a hex digit, leaving 0x12 from "0x12G4". A hex value of zero
// falls back to the text itself, so "0X0000" is stored as its six characters, prefix included.
INSTANTIATE_TEST_SUITE_P(
    Ids, MkCusId,
    ::testing::Values(
        customer_case{"Hex16Digits", "0x0102030405060708", {8, 7, 6, 5, 4, 3, 2, 1}},
        customer_case{"HexStopsAtG", "0x12G4", {0x12, 0, 0, 0, 0, 0, 0, 0}},
        customer_case{"HexZeroIsAString", "0X0000", {'0', 'X', '0', '0', '0', '0', 0, 0}},
        customer_case{"FourCharacters", "ABCD", {'A', 'B', 'C', 'D', 0, 0, 0, 0}},
        customer_case{"EightCharacters", "ABCDEFGH", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
