/*
 * Supports the signing tests with bounds-checked readers, signature and key calculations done
 * outside the tool, and directories prepared with keys. The openssl and python3 helpers put
 * scratch files in the test directory and remove them before returning. tvn_make_key_chain runs
 * the tool itself to produce the matrix and package, and tvn_make_signer_refusal_dir adds
 * unsuitable inputs to such a chain. tvn_expect_refusal then compares a directory before and after
 * a failing command.
 */
#include "tests/sign_test_util.h"
#include <algorithm>

#include "tests/key_fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

uint32_t tvn_le32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size())
        throw std::out_of_range("le32");
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
    // otherwise reach the sign bit of int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t tvn_le16(const std::vector<uint8_t>& b, size_t at) {
    if (at + 2 > b.size())
        throw std::out_of_range("le16");
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<uint8_t> tvn_slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
    // Comparing n with the bytes left avoids the wrap that `at` + n could have for a huge n. An
    // empty slice at the very end is allowed.
    if (at > b.size() || n > b.size() - at)
        throw std::out_of_range("slice");
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

void tvn_copy_file(const std::string& from, const std::string& to) {
    tvn_write_bytes(to, tvn_read_bytes(from));
}

bool tvn_openssl_verify(const std::string& pub_pem, const std::vector<uint8_t>& sig,
                        const std::vector<uint8_t>& data, const std::string& dir) {
    tvn_write_bytes(dir + "/check.sig", sig);
    tvn_write_bytes(dir + "/check.dat", data);
    // The command runs inside dir, so the scratch files go by bare names, and a relative PEM path
    // is resolved from there too.
    tvn_run_result r = tvn_shell(
        "openssl dgst -sha256 -verify '" + pub_pem + "' -signature check.sig check.dat", dir);
    tvn_shell("rm -f check.sig check.dat", dir);
    return r.status == 0 && r.out.find("Verified OK") != std::string::npos;
}

// R is 2 to the power 32 * w, so R squared is 2 to the power 64 * w; for a 1024-bit key w is 32
// and the script reduces 2^2048 mod N. n0 is the negated inverse of N modulo 2^32, which exists
// because an RSA modulus is odd. The key is printed as hex to pass through text output.
std::vector<uint8_t> tvn_python_verifier_key(const std::string& key_file, const std::string& dir) {
    static const char* script =
        "import sys, struct\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "w = struct.unpack_from('<I', d, 544)[0]\n"
        "n = int.from_bytes(d[0:4 * w], 'little')\n"
        "rr = pow(2, 64 * w, n)\n"
        "n0 = (-pow(n % 2**32, -1, 2**32)) % 2**32\n"
        "vk = n.to_bytes(512, 'little') + d[552:556] + rr.to_bytes(512, 'little')\n"
        "vk += struct.pack('<II', n0, w)\n"
        "sys.stdout.write(vk.hex())\n";
    tvn_write_text(dir + "/vkey.py", script);
    tvn_run_result r = tvn_shell("python3 vkey.py '" + key_file + "'", dir);
    tvn_shell("rm -f vkey.py", dir);
    std::vector<uint8_t> out;
    // Two digits make one byte, so "0a1f" becomes 10 and 31; a single leftover character is
    // ignored.
    for (size_t i = 0; i + 1 < r.out.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> tvn_image_signed_bytes(const std::vector<uint8_t>& file, size_t at) {
    uint32_t hash_start = tvn_le32(file, at + 28);
    uint32_t hashed_size = tvn_le32(file, at + 44);
    std::vector<uint8_t> data = tvn_slice(file, at, 64);
    // The hash start counts from the image, not from the file. With `at` 1024, start 512 and size
    // 4096, the result is bytes 1024 to 1088 followed by 1536 to 5632. A range beyond the file
    // throws out_of_range in tvn_slice.
    std::vector<uint8_t> rest = tvn_slice(file, at + hash_start, hashed_size);
    data.insert(data.end(), rest.begin(), rest.end());
    return data;
}

std::vector<uint8_t> tvn_short_key_file(const std::vector<uint8_t>& ned) {
    std::vector<uint8_t> cut(1920, 0);
    // At most 1656 bytes are taken over; the rest of the 1920 stays zero, also when the input is
    // shorter.
    std::copy_n(ned.begin(), std::min<size_t>(1656, ned.size()), cut.begin());
    return cut;
}

tvn_key_chain tvn_make_key_chain(const tvn_temp_dir& dir, uint32_t root_bits, uint32_t user_bits) {
    const tvn_fixture_key& root = tvn_fixture_rsa_key(root_bits, 0x10001, 0);
    const tvn_fixture_key& user = tvn_fixture_rsa_key(user_bits, 0x10001, 1);
    tvn_key_chain c;
    c.root = dir.file("root.ned");
    c.user = dir.file("user.ned");
    c.root_pub_pem = root.pub_pem;
    c.user_pub_pem = user.pub_pem;
    c.matrix = dir.file("keymax.bin");
    c.aes = dir.file("aes.key");
    c.package = dir.file("user.pkg");
    tvn_copy_file(root.ned, c.root);
    tvn_copy_file(user.ned, c.user);
    tvn_write_bytes(c.aes, tvn_pattern(32, 77));
    // The commands run in dir, hence the bare file names. keysig3 must come first because keybnd3
    // reads the keymax.bin it writes.
    tvn_run_result r = tvn_run({"--keysig3", "--rkey1", "root.ned", "--ukey1", "user.ned", "--skey",
                                "root.ned", "--output", "keymax.bin"},
                               dir.path);
    // Throws instead of recording a test failure, because callers cannot use a chain whose matrix
    // or package was not made.
    if (r.status != 0)
        throw std::runtime_error("keysig3 failed: " + r.out);
    r = tvn_run({"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--aeskey",
                 "aes.key", "--output", "user.pkg"},
                dir.path);
    if (r.status != 0)
        throw std::runtime_error("keybnd3 failed: " + r.out);
    return c;
}

tvn_key_chain tvn_make_signer_refusal_dir(const tvn_temp_dir& dir) {
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    // The arguments repeat those tvn_make_key_chain uses for a 1024-bit user key, so user.nex
    // belongs to the same key as user.ned.
    tvn_copy_file(tvn_fixture_rsa_key(1024, 0x10001, 1).nex, dir.file("user.nex"));
    tvn_write_bytes(dir.file("short.ned"), tvn_short_key_file(tvn_read_bytes(c.user)));
    tvn_write_bytes(dir.file("noise.kmx"), tvn_pattern(2264, 11));
    tvn_write_text(dir.file("out.bin"), "earlier output");
    return c;
}

// GoogleTest finds this overload by its name and prints the case name in reports instead of the
// raw bytes of the struct.
void PrintTo(const tvn_refusal_case& c, std::ostream* os) {
    *os << c.name;
}

void tvn_expect_refusal(const tvn_temp_dir& dir, const std::vector<std::string>& args, int code,
                        const std::string& message, const char* program) {
    // Names and contents are both recorded before the run, so a new, a deleted and a rewritten
    // file are all noticed.
    std::vector<std::string> before = dir.list();
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& name : before)
        contents.push_back(tvn_read_bytes(dir.file(name)));

    tvn_run_result r = tvn_run_program(program != nullptr ? program : TVN_PROGRAM, args, dir.path);
    // An exit status keeps only eight bits, so code -1 is seen as 255, while the failure line is
    // built from the full code.
    EXPECT_EQ(r.status, code & 0xFF);
    // Drops the leading dashes: "--keysig3" becomes "keysig3". The command must therefore be the
    // first argument.
    std::string word = args.at(0).substr(2);
    EXPECT_EQ(r.out, message + tvn_fail_line(word, code));
    // Stops here if the names differ, since the loop below reads each earlier file again by name.
    ASSERT_EQ(dir.list(), before);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(tvn_read_bytes(dir.file(before[i])), contents[i]) << before[i];
}
