// Command-line checks of the rules that every command shares: inputs that
// are not regular files, outputs that would overwrite an input, and names
// that cannot be renamed into place.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The files every case starts from: a 1024-bit key chain, a BL2 image, a
// 64 KB BL2 area and a BL30 image.
tvn_key_chain make_inputs(const tvn_temp_dir& dir) {
    tvn_key_chain chain = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(50000, 1));
    tvn_write_bytes(dir.file("area.bin"), tvn_pattern(65536, 2));
    tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(8192, 3));
    return chain;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Regular files of the directory and their bytes (a FIFO is listed by
// name only: reading it would block).
struct dir_state {
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> contents;
};

dir_state snapshot(const tvn_temp_dir& dir) {
    dir_state s;
    s.names = dir.list();
    for (const auto& name : s.names) {
        struct stat st;
        bool regular = lstat(dir.file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        s.contents.push_back(regular ? tvn_read_bytes(dir.file(name)) : std::vector<uint8_t>{});
    }
    return s;
}

void expect_unchanged(const tvn_temp_dir& dir, const dir_state& before) {
    dir_state after = snapshot(dir);
    ASSERT_EQ(after.names, before.names);
    for (size_t i = 0; i < before.names.size(); ++i)
        EXPECT_EQ(after.contents[i], before.contents[i]) << before.names[i];
}

// --- An input that is a FIFO fails at once instead of waiting for a writer.

struct fifo_case {
    const char* name;
    std::vector<std::string> args; // "fifo" names the FIFO
    int code;
};

void PrintTo(const fifo_case& c, std::ostream* os) {
    *os << c.name;
}

class FifoInput : public ::testing::TestWithParam<fifo_case> {};

TEST_P(FifoInput, FailsWithoutBlocking) {
    const fifo_case& c = GetParam();
    tvn_temp_dir dir;
    make_inputs(dir);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir_state before = snapshot(dir);

    // Run under a time limit: a command that opens the FIFO and blocks
    // exits 124 from timeout instead of hanging the suite.
    std::string line =
        std::string("timeout 20 /bin/bash -c 'exec -a tvn_encrypt_kvl \"$0\" \"$@\"' ") +
        quoted(TVN_PROGRAM);
    for (const auto& a : c.args)
        line += " " + quoted(a);
    tvn_run_result r = tvn_shell(line, dir.path);
    EXPECT_EQ(r.status, c.code & 0xFF);
    std::string word = c.args.at(0).substr(2);
    std::string fail_line = tvn_fail_line(word, c.code);
    ASSERT_GE(r.out.size(), fail_line.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - fail_line.size()), fail_line);
    expect_unchanged(dir, before);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FifoInput,
    ::testing::Values(
        fifo_case{"bl2enc_input",
                  {"--bl2enc", "--input", "fifo", "--aeskey", "aes.key", "--output", "o"},
                  7106},
        fifo_case{"bl2enc_aeskey",
                  {"--bl2enc", "--input", "area.bin", "--aeskey", "fifo", "--output", "o"},
                  7237},
        fifo_case{"bl2enc3_input",
                  {"--bl2enc3", "--input", "fifo", "--aeskey", "aes.key", "--output", "o"},
                  7106},
        fifo_case{"bl30enc_input",
                  {"--bl30enc", "--input", "fifo", "--aeskey", "aes.key", "--output", "o"},
                  7106},
        fifo_case{"bl40enc_input",
                  {"--bl40enc", "--input", "fifo", "--aeskey", "aes.key", "--output", "o"},
                  7106},
        fifo_case{"bl2sig3_input",
                  {"--bl2sig3", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
                  16646},
        fifo_case{"bl2sig3_package",
                  {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "fifo", "--output", "o"},
                  16666},
        fifo_case{"bl2sig_userkey",
                  {"--bl2sig", "--input", "bl2.bin", "--userkey", "fifo", "--keymax", "keymax.bin",
                   "--output", "o"},
                  16731},
        fifo_case{"bl2sig_keymax",
                  {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax", "fifo",
                   "--output", "o"},
                  16694},
        fifo_case{"bl2sig_unkeyed_input", {"--bl2sig", "--input", "fifo", "--output", "o"}, 16646},
        fifo_case{"bl30sig_input",
                  {"--bl30sig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
                  17601},
        fifo_case{"bl40sig_package",
                  {"--bl40sig", "--input", "bl30.bin", "--tvnuserkey", "fifo", "--output", "o"},
                  17624},
        fifo_case{"bl3sig_input",
                  {"--bl3sig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--type", "bl31",
                   "--output", "o"},
                  18575},
        fifo_case{"bl3sig3_userkey",
                  {"--bl3sig3", "--input", "bl30.bin", "--userkey", "fifo", "--type", "bl31",
                   "--output", "o"},
                  -1},
        fifo_case{"bl30sig_keymax",
                  {"--bl30sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax", "fifo",
                   "--output", "o"},
                  17652},
        fifo_case{"keysig3_rkey1",
                  {"--keysig3", "--rkey1", "fifo", "--ukey1", "user.ned", "--skey", "root.ned",
                   "--output", "o"},
                  3454},
        fifo_case{"keysig3_ukey1",
                  {"--keysig3", "--rkey1", "root.ned", "--ukey1", "fifo", "--skey", "root.ned",
                   "--output", "o"},
                  -1},
        fifo_case{"keysig_skey",
                  {"--keysig", "--rkey1", "root.ned", "--ukey1", "user.ned", "--skey", "fifo",
                   "--output", "o"},
                  3415},
        fifo_case{"keybnd3_ukey",
                  {"--keybnd3", "--ukey", "fifo", "--rootkeymax", "keymax.bin", "--output", "o"},
                  6546},
        fifo_case{"keybnd3_rootkeymax",
                  {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "fifo", "--output", "o"},
                  6546},
        fifo_case{"keybnd_aeskey",
                  {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--aeskey",
                   "fifo", "--output", "o"},
                  6546},
        fifo_case{"rsacheck_rsakey", {"--rsacheck", "--rsakey", "fifo"}, -1},
        fifo_case{"rsacheck_pemkey", {"--rsacheck", "--pemkey", "fifo"}, -1},
        fifo_case{"sha_image", {"--sha", "fifo"}, -1},
        fifo_case{"imgsig_input",
                  {"--imgsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
                  12862},
        fifo_case{"mksd_input", {"--mksd", "--input", "fifo", "--output", "o"}, -1},
        fifo_case{"bin2hex_input", {"--bin2hex", "--input", "fifo", "--output", "o"}, 4890},
        fifo_case{"sigchk_efuse",
                  {"--sigchk", "--efuse", "fifo", "--uboot", "bl2.bin", "--level", "v3"},
                  7106}),
    [](const ::testing::TestParamInfo<fifo_case>& info) { return std::string(info.param.name); });

// A FIFO (or a device, such as /dev/null) at an output name is never
// replaced by the rename.
INSTANTIATE_TEST_SUITE_P(
    OutputName, FifoInput,
    ::testing::Values(
        fifo_case{"bl2enc",
                  {"--bl2enc", "--input", "area.bin", "--aeskey", "aes.key", "--output", "fifo"},
                  7106},
        fifo_case{"bl2enc3",
                  {"--bl2enc3", "--input", "area.bin", "--aeskey", "aes.key", "--output", "fifo"},
                  7106},
        fifo_case{"bl30enc",
                  {"--bl30enc", "--input", "bl30.bin", "--aeskey", "aes.key", "--output", "fifo"},
                  7106},
        fifo_case{"bl40enc",
                  {"--bl40enc", "--input", "bl30.bin", "--aeskey", "aes.key", "--output", "fifo"},
                  7106},
        fifo_case{
            "bl2sig3",
            {"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output", "fifo"},
            16646},
        fifo_case{"bl2sig",
                  {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned", "--keymax",
                   "keymax.bin", "--output", "fifo"},
                  16646},
        fifo_case{"bl2sig_unkeyed", {"--bl2sig", "--input", "bl2.bin", "--output", "fifo"}, 16646},
        fifo_case{"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--output", "fifo"}, 17601},
        fifo_case{"bl3sig3",
                  {"--bl3sig3", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--type", "bl30",
                   "--output", "fifo"},
                  18581},
        fifo_case{
            "bl40sig",
            {"--bl40sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output", "fifo"},
            17601},
        fifo_case{"keysig",
                  {"--keysig", "--rkey1", "root.ned", "--ukey1", "user.ned", "--skey", "root.ned",
                   "--output", "fifo"},
                  -1},
        fifo_case{"keysig3",
                  {"--keysig3", "--rkey1", "root.ned", "--ukey1", "user.ned", "--skey", "root.ned",
                   "--output", "fifo"},
                  -1},
        fifo_case{
            "keybnd",
            {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--output", "fifo"},
            6546},
        fifo_case{
            "keybnd3",
            {"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--output", "fifo"},
            6546},
        fifo_case{"rsagen",
                  {"--rsagen", "--keylen", "1024", "--ned", "k.ned", "--nex", "fifo", "--nxd",
                   "k.nxd", "--txt", "k.txt", "--aes", "k.aes"},
                  14383},
        fifo_case{"mksd", {"--mksd", "--input", "bl2.bin", "--output", "fifo"}, -1},
        fifo_case{
            "mkpsd",
            {"--mkpsd", "--password", "0123456789abcdef", "--option", "usb", "--output", "fifo"},
            8539},
        fifo_case{"mkcusid", {"--mkcusid", "--customerid", "ABCD", "--output", "fifo"}, 8659}),
    [](const ::testing::TestParamInfo<fifo_case>& info) { return std::string(info.param.name); });

// --- Refusals that must leave every file as it was.

struct refusal_row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

void PrintTo(const refusal_row& c, std::ostream* os) {
    *os << c.name;
}

class ConventionRefusal : public ::testing::TestWithParam<refusal_row> {};

// A base name of 253 bytes: valid itself, too long once a suffix is added.
const std::string k_long(253, 'n');

TEST_P(ConventionRefusal, LeavesEveryFileAsItWas) {
    const refusal_row& c = GetParam();
    tvn_temp_dir dir;
    make_inputs(dir);
    // Long-named inputs, and a file of the user's at the long name that
    // rsagen's whole-key output would replace.
    tvn_write_bytes(dir.file(k_long), tvn_pattern(65536, 4));
    tvn_write_bytes(dir.file(k_long + "b"), tvn_pattern(8192, 5));
    tvn_copy_file(dir.file("user.ned"), dir.file(k_long + "u"));
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(a == "LONG"    ? k_long
                       : a == "LONGB" ? k_long + "b"
                       : a == "LONGU" ? k_long + "u"
                                      : a);
    std::string message = c.message;
    size_t at = message.find("LONG");
    if (at != std::string::npos)
        message.replace(at, 4, k_long);
    tvn_expect_refusal(dir, args, c.code, message);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ConventionRefusal,
    ::testing::Values(
        // The AES key file is an input: encrypting over it is refused.
        refusal_row{
            "bl2enc_output_is_aeskey",
            {"--bl2enc", "--input", "area.bin", "--aeskey", "aes.key", "--output", "./aes.key"},
            7106,
            ""},
        refusal_row{
            "bl2enc3_output_is_package",
            {"--bl2enc3", "--input", "area.bin", "--aeskey", "user.pkg", "--output", "user.pkg"},
            7106,
            ""},
        refusal_row{
            "bl30enc_output_is_aeskey",
            {"--bl30enc", "--input", "bl30.bin", "--aeskey", "aes.key", "--output", "./aes.key"},
            7106,
            ""},
        refusal_row{
            "bl30enc_output_is_package",
            {"--bl30enc", "--input", "bl30.bin", "--aeskey", "user.pkg", "--output", "user.pkg"},
            7106,
            ""},
        refusal_row{
            "bl40enc_output_is_aeskey",
            {"--bl40enc", "--input", "bl30.bin", "--aeskey", "aes.key", "--output", "aes.key"},
            7106,
            ""},
        refusal_row{
            "bl40enc_output_is_package",
            {"--bl40enc", "--input", "bl30.bin", "--aeskey", "user.pkg", "--output", "./user.pkg"},
            7106,
            ""},
        // Derived names one suffix too long for the file system.
        refusal_row{"bl2enc_derived_name_too_long",
                    {"--bl2enc", "--input", "LONG", "--aeskey", "aes.key"},
                    7106,
                    ""},
        refusal_row{"bl30enc_derived_name_too_long",
                    {"--bl30enc", "--input", "LONGB", "--aeskey", "aes.key"},
                    7106,
                    ""},
        refusal_row{"bl40enc_derived_name_too_long",
                    {"--bl40enc", "--input", "LONGB", "--aeskey", "aes.key"},
                    7106,
                    ""},
        refusal_row{"bl2sig3_derived_name_too_long",
                    {"--bl2sig3", "--input", "LONG", "--tvnuserkey", "user.pkg"},
                    16646,
                    ""},
        refusal_row{
            "bl2sig_derived_name_too_long",
            {"--bl2sig", "--input", "LONG", "--userkey", "user.ned", "--keymax", "keymax.bin"},
            16646,
            ""},
        refusal_row{
            "bl2sig_unkeyed_derived_name_too_long", {"--bl2sig", "--input", "LONG"}, 16646, ""},
        refusal_row{"bl3sig3_derived_name_too_long",
                    {"--bl3sig3", "--input", "LONGB", "--tvnuserkey", "user.pkg", "--type", "bl31"},
                    18581,
                    ""},
        refusal_row{
            "bl3sig_unkeyed_derived_name_too_long", {"--bl3sig", "--input", "LONGB"}, 18581, ""},
        refusal_row{"bl30sig_derived_name_too_long",
                    {"--bl30sig", "--input", "LONGB", "--tvnuserkey", "user.pkg"},
                    17601,
                    ""},
        refusal_row{
            "bl40sig_unkeyed_derived_name_too_long", {"--bl40sig", "--input", "LONGB"}, 17601, ""},
        refusal_row{"keybnd_derived_name_too_long",
                    {"--keybnd", "--ukey", "LONGU", "--rootkeymax", "keymax.bin"},
                    6546,
                    ""},
        // rsagen: the PEM name (NED name + ".pem") is too long, so none of
        // the six outputs may appear and the file at the NED name stays.
        refusal_row{"rsagen_pem_name_too_long",
                    {"--rsagen", "--keylen", "1024", "--ned", "LONG", "--nex", "k.nex", "--nxd",
                     "k.nxd", "--txt", "k.txt", "--aes", "k.aes"},
                    14383,
                    "File open error: LONG.pem\n"},
        // An output name that names a directory.
        refusal_row{"bl2enc_output_dir_slash",
                    {"--bl2enc", "--input", "area.bin", "--aeskey", "aes.key", "--output", "./"},
                    7106,
                    ""}),
    [](const ::testing::TestParamInfo<refusal_row>& info) { return std::string(info.param.name); });

} // namespace
