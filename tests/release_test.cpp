// What the release 0.10 build does differently from 0.12, seen from the
// command line: each table carries a 0.12 and a 0.10 expectation and the
// build picks its own column.
#include "tests/boot_test_util.h"
#include "tests/efuse_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/handlers.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(Release, CodesAbove256AreLowerIn010) {
    struct {
        int code;
        int release_012;
        int release_010;
    } cases[] = {
        {0, 0, 0},
        {-1, -1, -1},
        {1, 1, 1},
        {255, 255, 255},
        {256, 256, 256},
        {257, 257, 1},
        {512, 512, 256},
        {7223, 7223, 6967},
        {20345, 20345, 20089},
        {-0x4080, -0x4080, -0x4080},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tvn_release_code(c.code), tvn_release_010 ? c.release_010 : c.release_012)
            << c.code;
}

// The numbers change, the exit status of a failure never does.
TEST(Release, ExitStatusOfEveryCodeIsThatOf012) {
    for (int code = -70000; code <= 70000; ++code)
        ASSERT_EQ(tvn_exit_status(tvn_release_code(code)), tvn_exit_status(code)) << code;
}

TEST(Release, FailingCommandsPrintTheirReleaseNumbers) {
    struct {
        std::vector<std::string> args;
        int release_012;
        int release_010;
    } cases[] = {
        {{"--bl2enc"}, 7223, 6967},
        {{"--keysig"}, 5891, 5635},
        {{"--upgsig", "--input", "nosuch", "--tvnuserkey", "nosuch"}, 8178, 7922},
        {{"--mkcusid", "--customerid", "abcdefghi", "--output", "x.efuse"}, 8635, 8379},
        {{"--bin2hex"}, 4890, 4634},
        {{"--vqrproc"}, 16543, 16287},
        {{"--efsproc"}, 20345, 20089},
        {{"--imgsig", "--input", "zero.img", "--tvnuserkey", "zero.img"}, 12876, 12620},
        {{"--sha"}, -1, -1},
    };
    for (const auto& c : cases) {
        tvn_temp_dir dir;
        tvn_write_bytes(dir.file("zero.img"), std::vector<uint8_t>(4096, 0));
        const std::vector<std::string> before = dir.list();
        tvn_run_result r = tvn_run(c.args, dir.path);
        const int shown = tvn_release_010 ? c.release_010 : c.release_012;
        const std::string word = c.args[0].substr(2);
        const std::string line =
            "tvn_encrypt_kvl " + word + " fail[" + std::to_string(shown) + "]!\n";
        EXPECT_TRUE(ends_with(r.out, line)) << word << ": " << r.out;
        EXPECT_EQ(r.status, c.release_012 & 0xFF) << word;
        EXPECT_EQ(dir.list(), before) << word;
    }
}

// 0.10's keybnd parses its own table and then hands over to keybnd3, which
// parses again: the same package, an unknown option reported twice.
TEST(Release, KeybndHandsOverToKeybnd3) {
    tvn_temp_dir dir;
    tvn_key_chain chain = tvn_make_key_chain(dir, 1024, 1024);
    struct {
        const char* word;
        size_t reports_012;
        size_t reports_010;
    } cases[] = {
        {"--keybnd", 1, 2},
        {"--keybnd3", 1, 1},
    };
    for (const auto& c : cases) {
        std::string output = std::string(c.word + 2) + ".pkg";
        tvn_run_result r = tvn_run({c.word, "--ukey", "user.ned", "--nosuch", "x", "--rootkeymax",
                                    "keymax.bin", "--aeskey", "aes.key", "--output", output},
                                   dir.path);
        ASSERT_EQ(r.status, 0) << c.word << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "") << c.word;
        EXPECT_EQ(count_of(r.err, "unrecognized option"),
                  tvn_release_010 ? c.reports_010 : c.reports_012)
            << c.word << ": " << r.err;
        EXPECT_EQ(tvn_read_bytes(dir.file(output)), tvn_read_bytes(chain.package)) << c.word;
    }
}

// 0.10's binsig has no --type, so the parser reports it; the signed binary
// is the same.
TEST(Release, BinsigWithoutTypeOption) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("app.bin"), tvn_pattern(1000, 5));
    struct {
        std::vector<std::string> options;
        size_t reports_012;
        size_t reports_010;
    } cases[] = {
        {{}, 0, 0},
        {{"--type", "bl31"}, 0, 1},
        {{"--ty=bl31"}, 0, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--binsig", "--input",  "app.bin", "--tvnuserkey",
                                         "user.pkg", "--output", "app.sig"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        tvn_run_result r = tvn_run(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_of(r.err, "unrecognized option"),
                  tvn_release_010 ? c.reports_010 : c.reports_012)
            << r.err;
        EXPECT_EQ(tvn_read_bytes(dir.file("app.sig")).size(), 2080u);
        r = tvn_run(
            {"--upgsig", "--input", "app.sig", "--tvnuserkey", "user.pkg", "--option", "chk"},
            dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// 0.10 signs BL30 and BL40 payloads of at most 0xF000 bytes.
TEST(Release, Bl30Bl40PayloadLimit) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    struct {
        const char* word;
        size_t input_size;
        size_t output_012; // 0: refused
        size_t output_010;
        const char* message_010;
    } cases[] = {
        {"--bl40sig", 61441, 66048, 0,
         "tvn log: error! Illegal BL40 file length [stage.bin] len=0xf200, max is 0xf000\n"},
        {"--bl30sig", 61441, 66048, 0,
         "tvn log: error! Illegal BL30 file length [stage.bin] len=0xf200, max is 0xf000\n"},
        {"--bl40sig", 61440, 65536, 65536, ""},
        {"--bl30sig", 61440, 65536, 65536, ""},
    };
    for (const auto& c : cases) {
        tvn_write_bytes(dir.file("stage.bin"), tvn_pattern(c.input_size, 7));
        tvn_shell("rm -f out.bin", dir.path);
        tvn_run_result r = tvn_run(
            {c.word, "--input", "stage.bin", "--tvnuserkey", "user.pkg", "--output", "out.bin"},
            dir.path);
        const size_t expected = tvn_release_010 ? c.output_010 : c.output_012;
        if (expected == 0) {
            EXPECT_EQ(r.out, c.message_010 + tvn_fail_line(c.word + 2, 17585)) << c.word;
            EXPECT_EQ(r.status, 17585 & 0xFF);
            EXPECT_FALSE(tvn_file_exists(dir.file("out.bin")));
        } else {
            EXPECT_EQ(r.status, 0) << c.word << ": " << r.out;
            EXPECT_EQ(r.out, "");
            std::vector<uint8_t> out = tvn_read_bytes(dir.file("out.bin"));
            EXPECT_EQ(out.size(), expected) << c.word << " " << c.input_size;
            // The payload stands at 4096, the input zero-padded to 512 bytes.
            std::vector<uint8_t> padded = tvn_pattern(c.input_size, 7);
            padded.resize(expected - 4096, 0);
            EXPECT_EQ(tvn_slice(out, 4096, expected - 4096), padded);
        }
    }
}

// 0.10's BL3x signer has no AES switch: with a key file it always encrypts
// from the end of the key prefix (the key file's last 32 bytes, zero IV)
// and carries the AES key at header offset 96.
TEST(Release, Bl3xStagesEncryptedWhenKeyed) {
    tvn_temp_dir dir;
    tvn_key_chain chain = tvn_make_key_chain(dir, 1024, 2048);
    const std::vector<uint8_t> input = tvn_pattern(100000, 9);
    tvn_write_bytes(dir.file("bl31.bin"), input);
    const std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(chain.package), 6944, 32);
    const size_t n = 100208; // 100208 + 656 is a multiple of 512
    struct {
        const char* word;
        bool encrypted_012;
        bool encrypted_010;
    } cases[] = {
        {"--bl3sig", false, true},
        {"--bl3sig3", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        tvn_run_result r = tvn_run({c.word, "--input", "bl31.bin", "--tvnuserkey", "user.pkg",
                                    "--type", "bl31", "--output", "bl31.sig"},
                                   dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> file = tvn_read_bytes(dir.file("bl31.sig"));
        ASSERT_EQ(file.size(), 1168 + 656 + n);
        EXPECT_EQ(tvn_slice(file, 0, 4), std::vector<uint8_t>({'@', 'K', 'E', 'Y'}));
        std::vector<uint8_t> header_and_payload = tvn_slice(file, 1168, 656 + n);
        const bool encrypted = tvn_release_010 ? c.encrypted_010 : c.encrypted_012;
        if (encrypted) {
            tvn_write_bytes(dir.file("tail.enc"), header_and_payload);
            r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                              " -iv 00000000000000000000000000000000 -in tail.enc -out tail.dec",
                          dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(tvn_slice(header_and_payload, 16, 4),
                      std::vector<uint8_t>({'@', 'T', 'V', 'N'}));
            header_and_payload = tvn_read_bytes(dir.file("tail.dec"));
        }
        const std::vector<uint8_t>& h = header_and_payload;
        EXPECT_EQ(tvn_slice(h, 16, 4), std::vector<uint8_t>({'@', 'T', 'V', 'N'}));
        EXPECT_EQ(tvn_slice(h, 96, 32), encrypted ? aes : std::vector<uint8_t>(32, 0));
        std::vector<uint8_t> payload = input;
        payload.resize(n, 0);
        EXPECT_EQ(tvn_slice(h, 656, n), payload);
        EXPECT_EQ(tvn_slice(h, 48, 32), tvn_sha256(payload.data(), payload.size()));
        EXPECT_TRUE(tvn_openssl_verify(chain.user_pub_pem, tvn_slice(h, 656 - 256, 256),
                                       tvn_slice(h, 16, 640 - 256), dir.path));
    }
}

namespace {

// openssl's AES-256-CBC decryption with a zero IV.
std::vector<uint8_t> decrypt_zero_iv(const std::vector<uint8_t>& data,
                                     const std::vector<uint8_t>& key, const tvn_temp_dir& dir) {
    tvn_write_bytes(dir.file("part.enc"), data);
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(key) +
                                     " -iv 00000000000000000000000000000000 -in part.enc -out "
                                     "part.dec",
                                 dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir.file("part.dec"));
    tvn_shell("rm -f part.enc part.dec", dir.path);
    return plain;
}

} // namespace

// 0.10's package signing encrypts the BL2 area and the FIP block of every
// keyed package; aeskey plays no part.
TEST(Release, BootsigEncryptsWhateverAeskeySays) {
    tvn_temp_dir dir;
    tvn_key_chain chain = tvn_make_key_chain(dir, 1024, 1024);
    const std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(chain.package), 6944, 32);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(30000, 11));
    ASSERT_EQ(tvn_run({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.area"}, dir.path).status,
              0);
    ASSERT_EQ(tvn_run({"--bootmk3", "--bl2", "bl2.area", "--output", "in.pkg"}, dir.path).status,
              0);
    struct {
        std::vector<std::string> aeskey;
        bool encrypted_012;
        bool encrypted_010;
    } cases[] = {
        {{}, false, true},
        {{"--aeskey", "Enable"}, false, true},
        {{"--aeskey", "enable"}, true, true},
    };
    const std::vector<uint8_t> tvn = {'@', 'T', 'V', 'N'};
    const std::vector<uint8_t> toc_name = {0x01, 0x00, 0x64, 0xAA};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--bootsig3", "--input",  "in.pkg", "--tvnuserkey",
                                         "user.pkg",   "--output", "out.pkg"};
        args.insert(args.end(), c.aeskey.begin(), c.aeskey.end());
        tvn_run_result r = tvn_run(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> out = tvn_read_bytes(dir.file("out.pkg"));
        ASSERT_GE(out.size(), 81920u);
        std::vector<uint8_t> area = tvn_slice(out, 0, 65536);
        std::vector<uint8_t> fip = tvn_slice(out, 65536, 16384);
        const bool encrypted = tvn_release_010 ? c.encrypted_010 : c.encrypted_012;
        EXPECT_EQ(tvn_slice(area, 16, 4) == tvn, !encrypted);
        EXPECT_EQ(tvn_slice(fip, 16, 4) == toc_name, !encrypted);
        if (encrypted) {
            area = decrypt_zero_iv(area, aes, dir);
            fip = decrypt_zero_iv(fip, aes, dir);
        }
        EXPECT_EQ(tvn_slice(area, 16, 4), tvn);
        // The signed key matrix of the package stands behind the 16 random bytes.
        EXPECT_EQ(tvn_slice(area, 16, 2248), tvn_slice(tvn_read_bytes(chain.matrix), 16, 2248));
        EXPECT_EQ(tvn_slice(fip, 16, 4), toc_name);
        EXPECT_EQ(tvn_run({"--upgsig", "--input", "out.pkg", "--tvnuserkey", "user.pkg", "--option",
                           "chk"},
                          dir.path)
                      .status,
                  0);
    }
}

// 0.10's package builder leaves a DDR blob without "@DFM" at 32, or with a
// wrong digest, out without a message and builds the package.
TEST(Release, BootmkLeavesBadDdrBlobsOut) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 20));
    tvn_write_bytes(dir.file("good"), tvn_ddr_blob(tvn_pattern(100, 21)));
    std::vector<uint8_t> nomagic = tvn_ddr_blob(tvn_pattern(100, 22));
    nomagic[33] = 'X';
    tvn_write_bytes(dir.file("nomagic"), nomagic);
    std::vector<uint8_t> bad = tvn_ddr_blob(tvn_pattern(100, 23));
    bad[120] ^= 1;
    tvn_write_bytes(dir.file("baddigest"), bad);
    // The magic and a right digest, but no room for the 64-byte header:
    // refused in both, since the table entry would be read past the blob.
    std::vector<uint8_t> short_blob(50, 0);
    memcpy(short_blob.data() + 32, "@DFM", 4);
    const std::vector<uint8_t> short_digest = tvn_sha256(short_blob.data() + 32, 18);
    std::copy(short_digest.begin(), short_digest.end(), short_blob.begin());
    tvn_write_bytes(dir.file("short"), short_blob);
    struct {
        std::vector<std::string> blobs;
        int code_012; // 0: built
        const char* message_012;
        uint16_t count_010;
        bool refused_010;
    } cases[] = {
        {{"--ddrfw0", "baddigest"},
         19825,
         "tvn log : FW file baddigest checksum error!\n",
         0,
         false},
        {{"--ddrfw0", "nomagic"}, 19832, "tvn log : FW file nomagic magic error!\n", 0, false},
        {{"--ddrfw0", "good"}, 0, "", 1, false},
        {{"--ddrfw0", "nomagic", "--ddrfw1", "good", "--ddrfw2", "baddigest"},
         19832,
         "tvn log : FW file nomagic magic error!\n",
         1,
         false},
        {{"--ddrfw0", "short"}, 19832, "tvn log : FW file short magic error!\n", 0, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--bootmk3", "--bl2", "bl2", "--output", "p"};
        args.insert(args.end(), c.blobs.begin(), c.blobs.end());
        tvn_shell("rm -f p p.sd.bin p.usb.bl2 p.usb.tpl", dir.path);
        tvn_run_result r = tvn_run(args, dir.path);
        const bool built = tvn_release_010 ? !c.refused_010 : c.code_012 == 0;
        if (!built) {
            EXPECT_EQ(r.out, c.message_012 + tvn_fail_line("bootmk3", c.code_012));
            EXPECT_EQ(r.status, c.code_012 & 0xFF);
            EXPECT_FALSE(tvn_file_exists(dir.file("p")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        std::vector<uint8_t> p = tvn_read_bytes(dir.file("p"));
        ASSERT_GE(p.size(), 81920u);
        const uint16_t count = tvn_release_010 ? c.count_010 : 1;
        EXPECT_EQ(tvn_le16(p, 65536 + 0x1794), count);
        // Each blob that is taken adds its payload, padded to 16 KiB.
        EXPECT_EQ(p.size(), 81920u + 16384u * count);
        if (count == 1) {
            EXPECT_EQ(tvn_slice(p, 81920, 100), tvn_pattern(100, 21));
        }
    }
}

// 0.10's efsproc restores 1024-byte protected patterns only; 1536 bytes
// fail with the size code.
TEST(Release, EfsprocRestoresOnly1024Bytes) {
    tvn_temp_dir dir;
    struct {
        size_t plain_size;
        int code_012;
        int code_010;
    } cases[] = {
        {512, 0, 0},      // a 1024-byte protected pattern
        {1024, 0, 20351}, // a 1536-byte one
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plain = tvn_pattern(c.plain_size, 45);
        std::vector<uint8_t> file = tvn_lay_out_protected(plain, tvn_internal_test_key());
        ASSERT_EQ(file.size(), c.plain_size + 512);
        tvn_write_bytes(dir.file("in"), file);
        tvn_shell("rm -f in.dec", dir.path);
        tvn_run_result r = tvn_run_with_internal_key(
            {"--efsproc", "--input", "in", "--option", "decrypt"}, dir.path);
        const int code = tvn_release_010 ? c.code_010 : c.code_012;
        EXPECT_EQ(r.status, code & 0xFF) << c.plain_size << ": " << r.out;
        if (code == 0) {
            EXPECT_EQ(tvn_read_bytes(dir.file("in.dec")), plain);
        } else {
            EXPECT_EQ(r.out, tvn_fail_line("efsproc", code));
            EXPECT_FALSE(tvn_file_exists(dir.file("in.dec")));
        }
        EXPECT_EQ(tvn_read_bytes(dir.file("in")), file);
    }
}

// 0.10's bin2hex: one text file at exactly the output name, lines of
// --size bytes (decimal, default 1) in file order, the last line holding
// what remains. 0.12 numbers its files and knows no --size.
TEST(Release, Bin2hexOneFileOfLines) {
    struct {
        const char* name;
        size_t input_size;
        std::vector<std::string> options;
        int code_010;
        const char* text_010; // the file "out" in 0.10
        int code_012;
        const char* out0_012; // the file "out.0" in 0.12, or nullptr
    } cases[] = {
        {"size 4",
         10,
         {"--size", "4"},
         0,
         "00010203\n04050607\n0809\n",
         0,
         "00\n01\n02\n03\n04\n05\n06\n07\n08\n09\n"},
        {"default size", 3, {}, 0, "00\n01\n02\n", 0, "00\n01\n02\n"},
        {"size past the data", 3, {"--size", "100"}, 0, "000102\n", 0, "00\n01\n02\n"},
        {"leading decimal", 5, {"--size", "2x"}, 0, "0001\n0203\n04\n", 0, "00\n01\n02\n03\n04\n"},
        {"empty input", 0, {"--size", "4"}, 0, "", 0, nullptr},
        {"size 0",
         10,
         {"--size", "0"},
         4890,
         nullptr,
         0,
         "00\n01\n02\n03\n04\n05\n06\n07\n08\n09\n"},
        {"size negative",
         10,
         {"--size", "-4"},
         4890,
         nullptr,
         0,
         "00\n01\n02\n03\n04\n05\n06\n07\n08\n09\n"},
        {"usize unknown to 0.10", 4, {"--usize", "2"}, 0, "00\n01\n02\n03\n", 0, "0100\n0302\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn_temp_dir dir;
        std::vector<uint8_t> input(c.input_size);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<uint8_t>(i);
        tvn_write_bytes(dir.file("in.bin"), input);
        std::vector<std::string> args = {"--bin2hex", "--input", "in.bin", "--output", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        tvn_run_result r = tvn_run(args, dir.path);
        const int code = tvn_release_010 ? c.code_010 : c.code_012;
        EXPECT_EQ(r.status, code & 0xFF) << r.out;
        EXPECT_EQ(r.out, code == 0 ? "" : tvn_fail_line("bin2hex", code));
        std::vector<std::string> names = {"in.bin"};
        if (tvn_release_010 && code == 0) {
            names.push_back("out");
            std::vector<uint8_t> text = tvn_read_bytes(dir.file("out"));
            EXPECT_EQ(std::string(text.begin(), text.end()), c.text_010);
        } else if (!tvn_release_010 && c.out0_012 != nullptr) {
            names.push_back("out.0");
            std::vector<uint8_t> text = tvn_read_bytes(dir.file("out.0"));
            EXPECT_EQ(std::string(text.begin(), text.end()), c.out0_012);
        }
        EXPECT_EQ(dir.list(), names);
    }
}

// bin2hex refusals of the 0.10 form: 4890, no file written, an existing
// output left as it was.
TEST(Release, Bin2hexRefusalsOf010) {
    if (!tvn_release_010)
        GTEST_SKIP() << "the one-file form is 0.10's";
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), tvn_pattern(10, 1));
    tvn_write_text(dir.file("out"), "earlier output");
    const std::vector<std::string> refused[] = {
        {"--bin2hex", "--input", "in.bin"},
        {"--bin2hex", "--output", "out"},
        {"--bin2hex", "--input", "nosuch", "--output", "out"},
        {"--bin2hex", "--input", ".", "--output", "out"},
        {"--bin2hex", "--input", "in.bin", "--output", "out", "--size", "0"},
        {"--bin2hex", "--input", "in.bin", "--output", "nodir/out"},
        {"--bin2hex", "--input", "in.bin", "--output", "in.bin"},
        {"--bin2hex", "--input", "in.bin", "--output", "."},
    };
    for (const auto& args : refused)
        tvn_expect_refusal(dir, args, 4890, "");
}

// 0.10 takes an image for the Android 9 layout only when its header_version
// is 1; version 2 takes the version 0 road, whose check of the header page
// from 1024 on refuses its header_size field.
TEST(Release, ImgsigAndroid9LayoutForVersion1Only) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    struct {
        uint32_t version;
        uint32_t header_size; // the field at 1644
        int code_012;
        int code_010;
    } cases[] = {
        {1, 1648, 0, 0},
        {2, 1660, 0, 13072},
    };
    const std::vector<uint8_t> secu = {'T', 'V', 'N', 'S', 'E', 'C', 'U', '!'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<uint8_t> img(2048, 0);
        memcpy(img.data(), "ANDROID!", 8);
        put_u32_le(img.data() + 8, 3000);  // kernel_size
        put_u32_le(img.data() + 36, 2048); // page_size
        put_u32_le(img.data() + 40, c.version);
        put_u32_le(img.data() + 1644, c.header_size); // DTB size at 1648 stays 0
        std::vector<uint8_t> kernel = tvn_pattern(3000, 12);
        img.insert(img.end(), kernel.begin(), kernel.end());
        tvn_write_bytes(dir.file("boot.img"), img);
        tvn_shell("rm -f out.img", dir.path);
        tvn_run_result r = tvn_run(
            {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "out.img"},
            dir.path);
        const int code = tvn_release_010 ? c.code_010 : c.code_012;
        EXPECT_EQ(r.status, code & 0xFF) << r.out;
        if (code != 0) {
            EXPECT_EQ(r.out, tvn_fail_line("imgsig", code));
            EXPECT_FALSE(tvn_file_exists(dir.file("out.img")));
            continue;
        }
        std::vector<uint8_t> out = tvn_read_bytes(dir.file("out.img"));
        // The Android 9 layout: the security block in a page of its own.
        EXPECT_EQ(tvn_slice(out, 2048, 8), secu);
        EXPECT_NE(tvn_slice(out, 1024, 8), secu);
        EXPECT_EQ(tvn_run({"--upgsig", "--input", "out.img", "--tvnuserkey", "user.pkg", "--option",
                           "chk"},
                          dir.path)
                      .status,
                  0);
    }
}
