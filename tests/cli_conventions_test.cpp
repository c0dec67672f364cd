// Command-line checks of the rules that every command shares: inputs that
// are not regular files, outputs that would overwrite an input, and names
// that cannot be renamed into place.
#include "tests/efuse_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The files every case starts from: a 1024-bit key chain, a BL2 image, a
// 64 KB BL2 area, a BL30 image, a later stage and an Android boot image.
tvn_key_chain make_inputs(const tvn_temp_dir& dir) {
    tvn_key_chain chain = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(50000, 1));
    tvn_write_bytes(dir.file("area.bin"), tvn_pattern(65536, 2));
    tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(8192, 3));
    tvn_write_bytes(dir.file("stage.bin"), tvn_pattern(30000, 6));
    // Header page, a 5000-byte kernel on the next page, no ramdisk.
    std::vector<uint8_t> img(2048, 0);
    const char magic[] = "ANDROID!";
    std::copy(magic, magic + 8, img.begin());
    img[8] = 0x88, img[9] = 0x13; // kernel size 5000
    img[37] = 0x08;               // page size 2048
    std::vector<uint8_t> kernel = tvn_pattern(5000, 7);
    img.insert(img.end(), kernel.begin(), kernel.end());
    tvn_write_bytes(dir.file("boot.img"), img);
    return chain;
}

void run_or_throw(const char* program, const std::vector<std::string>& args,
                  const tvn_temp_dir& dir) {
    tvn_run_result r = tvn_run_program(program, args, dir.path);
    if (r.status != 0)
        throw std::runtime_error(args[0] + " failed: " + r.out);
}

bool uses(const std::vector<std::string>& args, const char* name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

// The inputs that only some rows need, made when the row names them: an
// unkeyed boot package and its parts, a plain and a protected pattern.
void make_row_inputs(const tvn_temp_dir& dir, const std::vector<std::string>& args) {
    if (uses(args, "upkg") || uses(args, "u.area") || uses(args, "u31")) {
        run_or_throw(TVN_PROGRAM, {"--bl2sig", "--input", "bl2.bin", "--output", "u.area"}, dir);
        run_or_throw(TVN_PROGRAM, {"--bl30sig", "--input", "bl30.bin", "--output", "u30.s"}, dir);
        run_or_throw(TVN_PROGRAM,
                     {"--bl3sig3", "--input", "u30.s", "--type", "bl30", "--output", "u30"}, dir);
        run_or_throw(TVN_PROGRAM,
                     {"--bl3sig3", "--input", "stage.bin", "--type", "bl31", "--output", "u31"},
                     dir);
        run_or_throw(
            TVN_PROGRAM,
            {"--bootmk3", "--bl2", "u.area", "--bl30", "u30", "--bl31", "u31", "--output", "upkg"},
            dir);
        for (const char* name : {"u30.s", "upkg.sd.bin", "upkg.usb.bl2", "upkg.usb.tpl"})
            unlink(dir.file(name).c_str());
    }
    if (uses(args, "psd") || uses(args, "psd.efuse")) {
        run_or_throw(
            TVN_PROGRAM,
            {"--mkpsd", "--password", "0123456789abcdef", "--option", "usb", "--output", "psd"},
            dir);
        tvn_internal_test_key();
        run_or_throw(TVN_TEST_PROGRAM, {"--efsproc", "--input", "psd", "--output", "psd.efuse"},
                     dir);
    }
}

std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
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
    std::string name;
    std::vector<std::string> args; // "fifo" names the FIFO
    int code;
    const char* program = TVN_PROGRAM; // or a test copy with its own internal key
    const char* fifo_name = "fifo";
};

void PrintTo(const fifo_case& c, std::ostream* os) {
    *os << c.name;
}

class FifoInput : public ::testing::TestWithParam<fifo_case> {};

TEST_P(FifoInput, FailsWithoutBlocking) {
    const fifo_case& c = GetParam();
    tvn_temp_dir dir;
    make_inputs(dir);
    make_row_inputs(dir, c.args);
    if (std::string(c.program) == TVN_TEST_PROGRAM)
        tvn_internal_test_key();
    if (std::string(c.program) == TVN_CWDKEY_PROGRAM && std::string(c.fifo_name) != "internal_key")
        tvn_put_cwd_key(dir.path, tvn_tool_pem_of(tvn_internal_test_key()), 0600);
    ASSERT_EQ(mkfifo(dir.file(c.fifo_name).c_str(), 0600), 0);
    // Names that outputs must never replace or follow.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // Derived names (o.sd.bin, o.debug, ...) of the outputs d to h.
    ASSERT_EQ(mkdir(dir.file("e.usb.bl2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("h.dec").c_str(), 0700), 0);
    const char* const links[][2] = {{"dangling", "nowhere"}, {"to_dir", "sub"},
                                    {"to_fifo", "fifo"},     {"to_null", "/dev/null"},
                                    {"d.sd.bin", "nowhere"}, {"f.usb.tpl", "sub"},
                                    {"g.debug", "nowhere"},  {"boot.img.sha", "nowhere"}};
    for (const auto& l : links)
        ASSERT_EQ(symlink(l[1], dir.file(l[0]).c_str()), 0);
    dir_state before = snapshot(dir);

    // Run under a time limit: a command that opens the FIFO and blocks
    // exits 124 from timeout instead of hanging the suite.
    std::string line =
        std::string("timeout 20 /bin/bash -c 'exec -a tvn_encrypt_kvl \"$0\" \"$@\"' ") +
        quoted(c.program);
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
    ASSERT_EQ(lstat(dir.file(c.fifo_name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(lstat(dir.file("sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    for (const char* name : {"sub", "e.usb.bl2", "h.dec"}) {
        std::vector<std::string> in_sub = names_in(dir.file(name));
        EXPECT_TRUE(in_sub.empty()) << name << "/" << in_sub.front();
    }
    for (const auto& l : links) {
        char target[256] = {};
        ASSERT_GT(readlink(dir.file(l[0]).c_str(), target, sizeof target - 1), 0) << l[0];
        EXPECT_STREQ(target, l[1]);
    }
    EXPECT_FALSE(tvn_file_exists(dir.file("nowhere")));
}

const fifo_case k_fifo_inputs[] = {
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
              {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--aeskey", "fifo",
               "--output", "o"},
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
              7106},
    fifo_case{"sigchk_uboot",
              {"--sigchk", "--efuse", "psd.efuse", "--uboot", "fifo", "--level", "v3"},
              20772,
              TVN_TEST_PROGRAM},
    fifo_case{"sigchk_older_uboot",
              {"--sigchk", "--efuse", "psd.efuse", "--uboot", "fifo"},
              20520,
              TVN_TEST_PROGRAM},
    fifo_case{"sigchk_internal_key",
              {"--sigchk", "--efuse", "psd.efuse", "--uboot", "upkg", "--level", "v3"},
              6981,
              TVN_CWDKEY_PROGRAM,
              "internal_key"},
    fifo_case{"bl3enc_input", {"--bl3enc", "--input", "fifo", "--output", "o"}, 7505},
    fifo_case{"bl3enc_aeskey",
              {"--bl3enc", "--input", "stage.bin", "--aeskey", "fifo", "--output", "o"},
              7547},
    fifo_case{"upgsig_input", {"--upgsig", "--input", "fifo", "--tvnuserkey", "user.pkg"}, 8063},
    fifo_case{"upgsig_check_input",
              {"--upgsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--option", "chk"},
              8063},
    fifo_case{"upgsig_package", {"--upgsig", "--input", "stage.bin", "--tvnuserkey", "fifo"}, 7953},
    fifo_case{"binsig_input",
              {"--binsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
              7910},
    fifo_case{"binsig_package",
              {"--binsig", "--input", "stage.bin", "--tvnuserkey", "fifo", "--output", "o"},
              7910},
    fifo_case{"bl30sig_package",
              {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "fifo", "--output", "o"},
              17624},
    fifo_case{"bl40sig_input",
              {"--bl40sig", "--input", "fifo", "--userkey", "user.ned", "--keymax", "keymax.bin",
               "--output", "o"},
              17601},
    fifo_case{"bl40sig_userkey",
              {"--bl40sig", "--input", "bl30.bin", "--userkey", "fifo", "--keymax", "keymax.bin",
               "--output", "o"},
              17689},
    fifo_case{"bl3sig3_input",
              {"--bl3sig3", "--input", "fifo", "--tvnuserkey", "user.pkg", "--type", "bl31",
               "--output", "o"},
              18575},
    fifo_case{"bl3sig_package",
              {"--bl3sig", "--input", "stage.bin", "--tvnuserkey", "fifo", "--type", "bl31",
               "--output", "o"},
              -1},
    fifo_case{"bootmk_bl2", {"--bootmk", "--bl2", "fifo", "--bl31", "u31", "--output", "o"}, 1829},
    fifo_case{
        "bootmk3_bl31", {"--bootmk3", "--bl2", "u.area", "--bl31", "fifo", "--output", "o"}, 19850},
    fifo_case{"bootsig_input",
              {"--bootsig", "--input", "fifo", "--tvnuserkey", "user.pkg", "--output", "o"},
              1829},
    fifo_case{"bootsig3_package",
              {"--bootsig3", "--input", "upkg", "--tvnuserkey", "fifo", "--output", "o"},
              10526},
    fifo_case{"efsproc_input",
              {"--efsproc", "--input", "fifo", "--output", "o"},
              20351,
              TVN_TEST_PROGRAM},
    fifo_case{"efsproc_internal_key",
              {"--efsproc", "--input", "psd", "--output", "o"},
              6981,
              TVN_CWDKEY_PROGRAM,
              "internal_key"},
    fifo_case{"efsgen_package",
              {"--efsgen", "--tvnuserkey", "fifo", "--output", "o"},
              15803,
              TVN_TEST_PROGRAM},
    fifo_case{"efsgen3_rootkeymax",
              {"--efsgen3", "--rootkeymax", "fifo", "--output", "o"},
              15784,
              TVN_TEST_PROGRAM},
    fifo_case{"efsgen3_aeskey",
              {"--efsgen3", "--rootkeymax", "keymax.bin", "--aeskey", "fifo", "--output", "o"},
              15816,
              TVN_TEST_PROGRAM},
    fifo_case{"efsgen_internal_key",
              {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "o"},
              6981,
              TVN_CWDKEY_PROGRAM,
              "internal_key"},
    fifo_case{"imgsig_package",
              {"--imgsig", "--input", "boot.img", "--tvnuserkey", "fifo", "--output", "o"},
              13083},
    fifo_case{"vqrproc_input", {"--vqrproc", "--input", "fifo"}, 16543}};

INSTANTIATE_TEST_SUITE_P(Commands, FifoInput, ::testing::ValuesIn(k_fifo_inputs),
                         [](const ::testing::TestParamInfo<fifo_case>& info) {
                             return info.param.name;
                         });

// The same inputs as a directory and as /dev/null: refused alike.
std::vector<fifo_case> other_input_kinds() {
    std::vector<fifo_case> rows;
    for (const fifo_case& c : k_fifo_inputs) {
        if (std::string(c.fifo_name) != "fifo")
            continue;
        const char* const kinds[][2] = {{"directory", "sub"}, {"dev_null", "/dev/null"}};
        for (const auto& k : kinds) {
            fifo_case row = c;
            row.name = c.name + "_" + k[0];
            std::replace(row.args.begin(), row.args.end(), std::string("fifo"), std::string(k[1]));
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(InputKinds, FifoInput, ::testing::ValuesIn(other_input_kinds()),
                         [](const ::testing::TestParamInfo<fifo_case>& info) {
                             return info.param.name;
                         });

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
    [](const ::testing::TestParamInfo<fifo_case>& info) { return info.param.name; });

// Each output name that is not a regular file, or cannot be made, is
// refused: a FIFO, a directory, symlinks to a directory, a FIFO and
// /dev/null, a dangling symlink (nothing appears at its target), /dev/null
// itself and a name in a missing directory. "OUT" marks the output.
std::vector<fifo_case> output_obstacles() {
    const fifo_case commands[] = {
        {"bl3enc", {"--bl3enc", "--input", "stage.bin", "--output", "OUT"}, 7589},
        {"bl3enc_keyed",
         {"--bl3enc", "--input", "stage.bin", "--aeskey", "aes.key", "--output", "OUT"},
         7589},
        {"binsig",
         {"--binsig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output", "OUT"},
         13440},
        {"bl40sig_userkey",
         {"--bl40sig", "--input", "bl30.bin", "--userkey", "user.ned", "--keymax", "keymax.bin",
          "--output", "OUT"},
         17601},
        {"bl3sig",
         {"--bl3sig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--type", "bl31",
          "--compress", "lz4", "--output", "OUT"},
         18581},
        {"bl3sig3_userkey",
         {"--bl3sig3", "--input", "stage.bin", "--userkey", "user.ned", "--type", "bl31",
          "--output", "OUT"},
         18581},
        {"bootmk", {"--bootmk", "--bl2", "u.area", "--bl31", "u31", "--output", "OUT"}, 19687},
        {"bootmk3_keyed",
         {"--bootmk3", "--bl2", "u.area", "--bl30", "u30", "--bl31", "u31", "--userkey", "user.pkg",
          "--output", "OUT"},
         19687},
        {"bootsig",
         {"--bootsig", "--input", "upkg", "--tvnuserkey", "user.pkg", "--output", "OUT"},
         9990},
        {"bootsig3_enable",
         {"--bootsig3", "--input", "upkg", "--tvnuserkey", "user.pkg", "--aeskey", "enable",
          "--output", "OUT"},
         9990},
        {"efsproc", {"--efsproc", "--input", "psd", "--output", "OUT"}, 7106, TVN_TEST_PROGRAM},
        {"efsproc_decrypt",
         {"--efsproc", "--input", "psd.efuse", "--option", "decrypt", "--output", "OUT"},
         7106,
         TVN_TEST_PROGRAM},
        {"efsgen",
         {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "OUT"},
         15917,
         TVN_TEST_PROGRAM},
        {"efsgen3",
         {"--efsgen3", "--rootkeymax", "keymax.bin", "--aeskey", "aes.key", "--output", "OUT"},
         15917,
         TVN_TEST_PROGRAM},
        {"imgsig",
         {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "OUT"},
         12862},
        {"mkpsd",
         {"--mkpsd", "--password", "0123456789abcdef", "--option", "jtag", "--output", "OUT"},
         8539},
        {"mkcusid", {"--mkcusid", "--customerid", "0x1234", "--output", "OUT"}, 8659},
        {"mksd", {"--mksd", "--input", "bl2.bin", "--output", "OUT"}, -1},
    };
    const char* const obstacles[][2] = {
        {"fifo", "fifo"},
        {"directory", "sub"},
        {"link_to_directory", "to_dir"},
        {"link_to_fifo", "to_fifo"},
        {"link_to_dev_null", "to_null"},
        {"dangling_link", "dangling"},
        {"dev_null", "/dev/null"},
        {"missing_directory", "nodir/o"},
    };
    std::vector<fifo_case> rows;
    for (const fifo_case& c : commands) {
        for (const auto& o : obstacles) {
            fifo_case row = c;
            row.name = c.name + "_" + o[0];
            std::replace(row.args.begin(), row.args.end(), std::string("OUT"), std::string(o[1]));
            rows.push_back(row);
        }
    }
    // Derived names: a dangling link at o.sd.bin, a directory at o.usb.bl2,
    // a link to a directory at o.usb.tpl, at o.debug and o.dec, at the
    // .sha marker.
    const fifo_case derived[] = {
        {"bootmk3_sd_bin_dangling",
         {"--bootmk3", "--bl2", "u.area", "--bl30", "u30", "--bl31", "u31", "--output", "d"},
         9427},
        {"bootsig_usb_bl2_directory",
         {"--bootsig", "--input", "upkg", "--tvnuserkey", "user.pkg", "--output", "e"},
         9427},
        {"bootmk_usb_tpl_link_to_directory",
         {"--bootmk", "--bl2", "u.area", "--bl31", "u31", "--output", "f"},
         9427},
        {"efsgen_debug_dangling",
         {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "g", "--debug", "enable"},
         7106,
         TVN_TEST_PROGRAM},
        {"efsproc_dec_directory",
         {"--efsproc", "--input", "psd", "--option", "debug", "--output", "h"},
         7106,
         TVN_TEST_PROGRAM},
        {"sha_marker_dangling", {"--sha", "boot.img"}, -1},
    };
    rows.insert(rows.end(), std::begin(derived), std::end(derived));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(OutputObstacle, FifoInput, ::testing::ValuesIn(output_obstacles()),
                         [](const ::testing::TestParamInfo<fifo_case>& info) {
                             return info.param.name;
                         });

// --- Refusals that must leave every file as it was.

struct refusal_row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
    const char* program = TVN_PROGRAM;
};

void PrintTo(const refusal_row& c, std::ostream* os) {
    *os << c.name;
}

class ConventionRefusal : public ::testing::TestWithParam<refusal_row> {};

// A base name of 253 bytes: valid itself, too long once a suffix is added.
const std::string k_long(253, 'n');

TEST_P(ConventionRefusal, LeavesEveryFileAsItWas) {
    const refusal_row& c = GetParam();
    if (tvn_release_010 && std::string(c.name) == "bin2hex_part_name_too_long")
        GTEST_SKIP() << "0.10 has no numbered files";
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
    make_row_inputs(dir, args);
    if (std::string(c.program) == TVN_TEST_PROGRAM)
        tvn_internal_test_key();
    std::string message = c.message;
    size_t at = message.find("LONG");
    if (at != std::string::npos)
        message.replace(at, 4, k_long);
    tvn_expect_refusal(dir, args, c.code, message, c.program);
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
                    ""},
        // Outputs that are one of the command's inputs or keys.
        refusal_row{"bl3enc_output_is_input",
                    {"--bl3enc", "--input", "stage.bin", "--output", "./stage.bin"},
                    7589,
                    ""},
        refusal_row{
            "bl3enc_output_is_aeskey",
            {"--bl3enc", "--input", "stage.bin", "--aeskey", "aes.key", "--output", "aes.key"},
            7589,
            ""},
        refusal_row{"binsig_output_is_input",
                    {"--binsig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output",
                     "./stage.bin"},
                    13440,
                    ""},
        refusal_row{"binsig_output_is_package",
                    {"--binsig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output",
                     "user.pkg"},
                    13440,
                    ""},
        refusal_row{"bl3sig_output_is_input",
                    {"--bl3sig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--type",
                     "bl31", "--output", "stage.bin"},
                    18581,
                    ""},
        refusal_row{"bl3sig3_output_is_userkey",
                    {"--bl3sig3", "--input", "stage.bin", "--userkey", "user.ned", "--type", "bl31",
                     "--output", "./user.ned"},
                    18581,
                    ""},
        refusal_row{"bootmk_output_is_bl31",
                    {"--bootmk", "--bl2", "u.area", "--bl31", "u31", "--output", "./u31"},
                    19687,
                    ""},
        refusal_row{"bootmk3_output_is_userkey",
                    {"--bootmk3", "--bl2", "u.area", "--bl31", "u31", "--userkey", "user.pkg",
                     "--output", "user.pkg"},
                    19687,
                    ""},
        refusal_row{
            "bootsig_output_is_package",
            {"--bootsig", "--input", "upkg", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
            9990,
            ""},
        refusal_row{
            "bootsig3_output_is_input",
            {"--bootsig3", "--input", "upkg", "--tvnuserkey", "user.pkg", "--output", "./upkg"},
            9990,
            ""},
        refusal_row{"efsproc_output_is_input",
                    {"--efsproc", "--input", "psd", "--output", "./psd"},
                    7106,
                    "",
                    TVN_TEST_PROGRAM},
        refusal_row{
            "efsproc_decrypt_output_is_input",
            {"--efsproc", "--input", "psd.efuse", "--option", "decrypt", "--output", "psd.efuse"},
            7106,
            "",
            TVN_TEST_PROGRAM},
        refusal_row{"efsgen_output_is_package",
                    {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
                    15917,
                    "",
                    TVN_TEST_PROGRAM},
        refusal_row{"efsgen3_output_is_aeskey",
                    {"--efsgen3", "--rootkeymax", "keymax.bin", "--aeskey", "aes.key", "--output",
                     "./aes.key"},
                    15917,
                    "",
                    TVN_TEST_PROGRAM},
        refusal_row{"imgsig_output_is_input",
                    {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output",
                     "./boot.img"},
                    12862,
                    ""},
        refusal_row{
            "imgsig_output_is_package",
            {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
            12862,
            ""},
        refusal_row{"mksd_output_is_input",
                    {"--mksd", "--input", "bl2.bin", "--output", "./bl2.bin"},
                    -1,
                    ""},
        // Default and derived names one suffix too long.
        refusal_row{"bl3enc_derived_name_too_long", {"--bl3enc", "--input", "LONGB"}, 7589, ""},
        refusal_row{"binsig_derived_name_too_long",
                    {"--binsig", "--input", "LONGB", "--tvnuserkey", "user.pkg"},
                    13440,
                    ""},
        refusal_row{"bootmk3_usb_name_too_long",
                    {"--bootmk3", "--bl2", "u.area", "--bl31", "u31", "--output", "LONG"},
                    9427,
                    ""},
        refusal_row{
            "bootsig3_usb_name_too_long",
            {"--bootsig3", "--input", "upkg", "--tvnuserkey", "user.pkg", "--output", "LONG"},
            9427,
            ""},
        refusal_row{"efsproc_dec_name_too_long",
                    {"--efsproc", "--input", "psd", "--option", "debug", "--output", "LONG"},
                    7106,
                    "",
                    TVN_TEST_PROGRAM},
        refusal_row{
            "efsgen_debug_name_too_long",
            {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "LONG", "--debug", "enable"},
            7106,
            "",
            TVN_TEST_PROGRAM},
        refusal_row{"bin2hex_part_name_too_long",
                    {"--bin2hex", "--input", "bl30.bin", "--output", "LONGB"},
                    4890,
                    ""}),
    [](const ::testing::TestParamInfo<refusal_row>& info) { return std::string(info.param.name); });

// --- Outputs under resource limits, and their modes.

struct output_row {
    const char* name;
    std::vector<std::string> args;    // "OUT" marks the output name
    int code;                         // when no byte can be written
    std::vector<std::string> outputs; // names made from OUT ("OUT" itself first)
    std::vector<bool> secret;         // 0600 whatever the umask
    const char* program = TVN_PROGRAM;
};

void PrintTo(const output_row& c, std::ostream* os) {
    *os << c.name;
}

class OutputLimits : public ::testing::TestWithParam<output_row> {};

std::vector<std::string> with_output(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> r = args;
    std::replace(r.begin(), r.end(), std::string("OUT"), out);
    return r;
}

std::string command_line(const output_row& c, const std::string& out) {
    std::string line = std::string("exec /bin/bash -c 'exec -a tvn_encrypt_kvl \"$0\" \"$@\"' ") +
                       quoted(c.program);
    for (const auto& a : with_output(c.args, out))
        line += " " + quoted(a);
    return line;
}

void prepare(const tvn_temp_dir& dir, const output_row& c) {
    make_inputs(dir);
    make_row_inputs(dir, c.args);
    if (std::string(c.program) == TVN_TEST_PROGRAM)
        tvn_internal_test_key();
}

void expect_failure_line(const tvn_run_result& r, const output_row& c) {
    EXPECT_EQ(r.status, c.code & 0xFF);
    std::string word = c.args.at(0).substr(2);
    std::string fail_line = tvn_fail_line(word, c.code);
    ASSERT_GE(r.out.size(), fail_line.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - fail_line.size()), fail_line);
}

// A file-size limit of zero: every write fails, SIGXFSZ does not kill the
// command, and nothing is left behind.
TEST_P(OutputLimits, FileSizeLimitFailsTheCommand) {
    const output_row& c = GetParam();
    tvn_temp_dir dir;
    prepare(dir, c);
    dir_state before = snapshot(dir);
    // Standard output goes through a pipe, which the limit does not cover,
    // and the status to a file of another directory.
    tvn_temp_dir status_dir;
    tvn_run_result r = tvn_shell("{ (ulimit -f 0; " + command_line(c, "o") + "); echo $? > " +
                                     status_dir.file("status") + "; } | cat",
                                 dir.path);
    std::vector<uint8_t> status = tvn_read_bytes(status_dir.file("status"));
    r.status = std::stoi(std::string(status.begin(), status.end()));
    expect_failure_line(r, c);
    expect_unchanged(dir, before);
}

// A full file system: the command fails and the disk holds only what was
// there before.
struct tmpfs_mount {
    std::string path;
    bool mounted = false;
    ~tmpfs_mount() {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

TEST_P(OutputLimits, FullDiskFailsTheCommand) {
    const output_row& c = GetParam();
    tvn_temp_dir dir;
    prepare(dir, c);
    tvn_temp_dir disk_parent;
    tmpfs_mount disk{disk_parent.file("disk")};
    ASSERT_EQ(mkdir(disk.path.c_str(), 0700), 0);
    disk.mounted = mount("tmpfs", disk.path.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): full-disk case not run";
    tvn_run_result fill = tvn_shell("cat /dev/zero > fill", disk.path);
    ASSERT_NE(fill.status, 0) << "the small disk did not fill";
    std::vector<std::string> disk_before = names_in(disk.path);
    dir_state before = snapshot(dir);
    tvn_run_result r = tvn_shell(command_line(c, disk.path + "/o"), dir.path);
    expect_failure_line(r, c);
    expect_unchanged(dir, before);
    EXPECT_EQ(names_in(disk.path), disk_before);
}

// Secret outputs are 0600 under any umask; public ones follow it.
TEST_P(OutputLimits, ModesFollowTheUmaskExceptSecrets) {
    const output_row& c = GetParam();
    if (tvn_release_010 && c.args.at(0) == "--bin2hex")
        GTEST_SKIP() << "0.10 has no numbered files";
    tvn_temp_dir dir;
    prepare(dir, c);
    for (mode_t mask : {0000, 0077, 0022}) {
        SCOPED_TRACE(mask);
        char line[16];
        snprintf(line, sizeof line, "umask %03o; ", static_cast<unsigned>(mask));
        tvn_run_result r = tvn_shell(line + command_line(c, "o"), dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            std::string name = c.outputs[i];
            name.replace(0, 3, "o");
            struct stat st;
            ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, c.secret[i] ? 0600u : (0666u & ~mask)) << name;
            unlink(dir.file(name).c_str());
        }
    }
}

const std::vector<std::string> k_boot_outputs = {"OUT", "OUT.sd.bin", "OUT.usb.bl2", "OUT.usb.tpl"};

INSTANTIATE_TEST_SUITE_P(
    Commands, OutputLimits,
    ::testing::Values(
        output_row{"bl3enc",
                   {"--bl3enc", "--input", "stage.bin", "--output", "OUT"},
                   7589,
                   {"OUT"},
                   {false}},
        output_row{"bl3enc_keyed",
                   {"--bl3enc", "--input", "stage.bin", "--aeskey", "aes.key", "--output", "OUT"},
                   7589,
                   {"OUT"},
                   {true}},
        output_row{
            "binsig",
            {"--binsig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output", "OUT"},
            13440,
            {"OUT"},
            {false}},
        output_row{
            "bl30sig",
            {"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output", "OUT"},
            17601,
            {"OUT"},
            {false}},
        output_row{"bl3sig",
                   {"--bl3sig", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--type",
                    "bl31", "--output", "OUT"},
                   18581,
                   {"OUT"},
                   {false}},
        output_row{"bl3sig3",
                   {"--bl3sig3", "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--type",
                    "bl33", "--output", "OUT"},
                   18581,
                   {"OUT"},
                   {false}},
        output_row{"bootmk3_keyed",
                   {"--bootmk3", "--bl2", "u.area", "--bl30", "u30", "--bl31", "u31", "--userkey",
                    "user.pkg", "--output", "OUT"},
                   9427,
                   k_boot_outputs,
                   {false, false, false, false}},
        output_row{"bootmk",
                   {"--bootmk", "--bl2", "u.area", "--bl31", "u31", "--output", "OUT"},
                   9427,
                   k_boot_outputs,
                   {false, false, false, false}},
        output_row{"bootsig3_enable",
                   {"--bootsig3", "--input", "upkg", "--tvnuserkey", "user.pkg", "--aeskey",
                    "enable", "--output", "OUT"},
                   9427,
                   k_boot_outputs,
                   {false, false, false, false}},
        output_row{"efsproc_debug",
                   {"--efsproc", "--input", "psd", "--option", "debug", "--output", "OUT"},
                   6985,
                   {"OUT", "OUT.dec"},
                   {false, true},
                   TVN_TEST_PROGRAM},
        output_row{"efsproc_decrypt",
                   {"--efsproc", "--input", "psd.efuse", "--option", "decrypt", "--output", "OUT"},
                   6985,
                   {"OUT"},
                   {true},
                   TVN_TEST_PROGRAM},
        output_row{"efsgen_debug",
                   {"--efsgen", "--tvnuserkey", "user.pkg", "--output", "OUT", "--debug", "enable"},
                   7106,
                   {"OUT", "OUT.debug"},
                   {false, true},
                   TVN_TEST_PROGRAM},
        output_row{
            "efsgen3",
            {"--efsgen3", "--rootkeymax", "keymax.bin", "--aeskey", "aes.key", "--output", "OUT"},
            15917,
            {"OUT"},
            {false},
            TVN_TEST_PROGRAM},
        output_row{
            "imgsig",
            {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "OUT"},
            12862,
            {"OUT"},
            {false}},
        output_row{
            "mkpsd",
            {"--mkpsd", "--password", "0123456789abcdef", "--option", "scan", "--output", "OUT"},
            8539,
            {"OUT"},
            {true}},
        output_row{"mkcusid",
                   {"--mkcusid", "--customerid", "ABCDEFGH", "--output", "OUT"},
                   8659,
                   {"OUT"},
                   {true}},
        output_row{"bin2hex",
                   {"--bin2hex", "--input", "bl30.bin", "--output", "OUT", "--bsize", "4096"},
                   4890,
                   {"OUT.0", "OUT.1"},
                   {false, false}},
        output_row{
            "mksd", {"--mksd", "--input", "bl2.bin", "--output", "OUT"}, -1, {"OUT"}, {false}}),
    [](const ::testing::TestParamInfo<output_row>& info) { return std::string(info.param.name); });

} // namespace
