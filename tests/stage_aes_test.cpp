/*
 * Checks AES-256-CBC encryption of stage images at three levels: routines that rewrite an open
 * file in place, the reader of key files, and the commands of the built program. The file routines
 * are compared with the one-shot cbc helper, and command outputs are decrypted with openssl. In a
 * material buffer, bytes 0 to 31 are the key and 32 to 47 the IV; the chunked routines start from
 * a zero IV instead. Streams are closed before a file is read back, so that buffered writes have
 * reached it. Refusals must leave files as they were.
 */
#include "tests/test_util.h"
#include "tool/common/fileio.h"
#include "tool/common/stage_aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* k_zero_iv = "00000000000000000000000000000000";

// The returned pointer owns the stream and is null when fopen fails; resetting it flushes and
// closes the file.
tvn_file_ptr open_file(const std::string& path, const char* mode) {
    return tvn_file_ptr(fopen(path.c_str(), mode));
}

// One AES-256-CBC run over a buffer, as a reference for the in-place routines.
std::vector<uint8_t> cbc(const std::vector<uint8_t>& in, const uint8_t* key, const uint8_t* iv0,
                         bool encrypt) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // The key schedule depends on the direction, since CBC decryption runs the inverse cipher. The
    // input length must be a multiple of 16, as no padding is added.
    if (encrypt)
        mbedtls_aes_setkey_enc(&ctx, key, 256);
    else
        mbedtls_aes_setkey_dec(&ctx, key, 256);
    // mbedtls overwrites the IV it is given as the chain advances, so it works on a copy and iv0
    // stays usable for further calls.
    uint8_t iv[16];
    memcpy(iv, iv0, 16);
    std::vector<uint8_t> out(in.size());
    mbedtls_aes_crypt_cbc(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in.size(), iv,
                          in.data(), out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

std::vector<uint8_t> material_of(uint32_t seed) {
    return tvn_pattern(tvn_aes_material_size, seed);
}

std::string failure_line(const std::string& word, int code) {
    return tvn_fail_line(word, code);
}

} // namespace

TEST(FileAes, OneChainingRunOverARange) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(6000, 1);
    tvn_write_bytes(dir.file("f"), data);
    auto material = material_of(2);
    const auto material_before = material;
    auto f = open_file(dir.file("f"), "rb+");
    ASSERT_TRUE(f);
    // The range covers bytes 496 to 4607, which is 4112 bytes or 257 blocks. It goes one block
    // past 4096, so a routine that restarted its chaining there would differ from the single
    // reference run in the last block.
    fseek(f.get(), 496, SEEK_SET);
    ASSERT_EQ(tvn_file_aes(f.get(), 4096 + 16, material.data(), tvn_aes_encrypt), 0);
    // The stream has to be back where it started, and the IV inside the material must not be
    // advanced by the chaining.
    EXPECT_EQ(ftell(f.get()), 496);
    EXPECT_EQ(material, material_before);
    f.reset();

    auto expected = data;
    auto run = cbc(slice(data, 496, 4112), material.data(), material.data() + 32, true);
    std::copy(run.begin(), run.end(), expected.begin() + 496);
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), expected);

    f = open_file(dir.file("f"), "rb+");
    fseek(f.get(), 496, SEEK_SET);
    ASSERT_EQ(tvn_file_aes(f.get(), 4112, material.data(), tvn_aes_decrypt), 0);
    f.reset();
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);
}

TEST(FileAes, RefusesAndChangesNothing) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(1000, 3);
    tvn_write_bytes(dir.file("f"), data);
    auto material = material_of(4);
    auto f = open_file(dir.file("f"), "rb+");
    // With 1000 bytes in the file, 1008 is too long, 17 is no whole number of blocks, -16 is
    // negative, and from 992 only 8 of 16 bytes are left. Zero bytes succeed, even at the end of
    // the file.
    struct {
        long position;
        int64_t length;
        int result;
    } cases[] = {
        {0, 1008, 1390}, {0, 17, 1390}, {0, -16, 1390}, {992, 16, 1390}, {0, 0, 0}, {1000, 0, 0},
    };
    for (const auto& c : cases) {
        fseek(f.get(), c.position, SEEK_SET);
        EXPECT_EQ(tvn_file_aes(f.get(), c.length, material.data(), tvn_aes_encrypt), c.result)
            << c.position << " " << c.length;
        EXPECT_EQ(ftell(f.get()), c.position);
    }
    EXPECT_EQ(tvn_file_aes(nullptr, 16, material.data(), tvn_aes_encrypt), 1370);
    EXPECT_EQ(tvn_file_aes(f.get(), 16, nullptr, tvn_aes_encrypt), 1370);
    EXPECT_EQ(tvn_file_aes_m3(nullptr, material.data(), tvn_aes_encrypt), 1474);
    EXPECT_EQ(tvn_file_aes_m3(f.get(), nullptr, tvn_aes_encrypt), 1474);
    EXPECT_EQ(tvn_file_aes_m4(nullptr, material.data(), tvn_aes_encrypt), 1588);
    EXPECT_EQ(tvn_file_aes_m4(f.get(), nullptr, tvn_aes_encrypt), 1588);
    // From position 1 there are 999 bytes up to the end, which is no whole number of blocks.
    fseek(f.get(), 1, SEEK_SET);
    EXPECT_EQ(tvn_file_aes_m3(f.get(), material.data(), tvn_aes_encrypt), 1494);
    EXPECT_EQ(tvn_file_aes_m4(f.get(), material.data(), tvn_aes_encrypt), 1619);
    EXPECT_EQ(ftell(f.get()), 1);
    f.reset();
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);

    // A stream that cannot be read fails instead of reporting success.
    int fd = open(dir.file("f").c_str(), O_WRONLY);
    tvn_file_ptr write_only(fdopen(fd, "wb"));
    EXPECT_EQ(tvn_file_aes(write_only.get(), 16, material.data(), tvn_aes_encrypt), 1390);
    // From 8 there are 992 bytes left, 62 whole blocks, so the length is acceptable and the
    // failing read has to cause the error.
    fseek(write_only.get(), 8, SEEK_SET);
    EXPECT_EQ(tvn_file_aes_m3(write_only.get(), material.data(), tvn_aes_encrypt), 1494);
    EXPECT_EQ(tvn_file_aes_m4(write_only.get(), material.data(), tvn_aes_encrypt), 1619);
    write_only.reset();
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);
}

TEST(FileAes, ChunkedMethods) {
    tvn_temp_dir dir;
    // Chunks 0 and 1 are equal, so their ciphertexts are too.
    auto chunk = tvn_pattern(2048, 5);
    auto data = chunk;
    data.insert(data.end(), chunk.begin(), chunk.end());
    // The 10000 bytes make four full chunks and a last one of 1808 bytes, 113 blocks.
    auto rest = tvn_pattern(10000 - 4096, 6);
    data.insert(data.end(), rest.begin(), rest.end());
    auto material = material_of(7);
    auto other_iv = material;
    // Byte 40 lies in the IV part of the material; as chunks start from a zero IV, changing it
    // must not change the output.
    other_iv[40] ^= 0xFF;
    auto other_tail = material;
    other_tail[20] ^= 0xFF; // bytes 16..31 do not reach the BL40 key

    uint8_t bl40_key[32];
    memcpy(bl40_key, tvn_sha256(material.data(), 16).data(), 32);
    const uint8_t zero_iv[16] = {};
    // Each case names the key its output must match. other_tail is used with BL40 only, because
    // the BL30 key takes all of bytes 0 to 31.
    struct {
        int stage;
        const std::vector<uint8_t>* material;
        const uint8_t* key;
    } cases[] = {
        {tvn_stage_bl30, &material, material.data()}, {tvn_stage_bl30, &other_iv, material.data()},
        {tvn_stage_bl40, &material, bl40_key},        {tvn_stage_bl40, &other_tail, bl40_key},
        {tvn_stage_bl40, &other_iv, bl40_key},
    };
    for (const auto& c : cases) {
        tvn_write_bytes(dir.file("f"), data);
        auto f = open_file(dir.file("f"), "rb+");
        const uint8_t* m = c.material->data();
        ASSERT_EQ(c.stage == tvn_stage_bl30 ? tvn_file_aes_m3(f.get(), m, tvn_aes_encrypt)
                                            : tvn_file_aes_m4(f.get(), m, tvn_aes_encrypt),
                  0);
        EXPECT_EQ(ftell(f.get()), 0);
        f.reset();
        auto out = tvn_read_bytes(dir.file("f"));
        ASSERT_EQ(out.size(), data.size());
        // Each chunk is compared with its own CBC run from the zero IV; carrying the chain over
        // from one chunk to the next would fail from the second on. The min trims the last step to
        // 1808 bytes.
        for (size_t at = 0; at < data.size(); at += 2048) {
            size_t n = std::min<size_t>(2048, data.size() - at);
            EXPECT_EQ(slice(out, at, n), cbc(slice(data, at, n), c.key, zero_iv, true)) << at;
        }
        EXPECT_EQ(slice(out, 0, 2048), slice(out, 2048, 2048));

        f = open_file(dir.file("f"), "rb+");
        EXPECT_EQ(c.stage == tvn_stage_bl30 ? tvn_file_aes_m3(f.get(), m, tvn_aes_decrypt)
                                            : tvn_file_aes_m4(f.get(), m, tvn_aes_decrypt),
                  0);
        f.reset();
        EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);
    }
}

TEST(AesKeyRead, KeyFileOrPackage) {
    tvn_temp_dir dir;
    auto key = tvn_pattern(32, 8);
    auto package = tvn_pattern(6976, 9);
    tvn_write_bytes(dir.file("key"), key);
    tvn_write_bytes(dir.file("package"), package);
    // Sizes next to the two accepted ones, 32 and 6976, plus 0, 16 and 48. The reading loop below
    // must use the same list, as the file names come from it.
    for (size_t n : {0, 16, 31, 33, 48, 6975, 6977})
        tvn_write_bytes(dir.file("size" + std::to_string(n)), tvn_pattern(n, 10));
    mkdir(dir.file("sub").c_str(), 0700);

    uint8_t out[32];
    ASSERT_EQ(tvn_aes_key_read(dir.file("key").c_str(), out), tvn_aes_key_ok);
    EXPECT_EQ(tvn_hex(out, 32), tvn_hex(key));
    ASSERT_EQ(tvn_aes_key_read(dir.file("package").c_str(), out), tvn_aes_key_ok);
    // In a package the key is the last 32 bytes: 6976 - 32 = 6944. The package here is only
    // pattern data, so its size is enough to mark it.
    EXPECT_EQ(tvn_hex(out, 32), tvn_hex(slice(package, 6944, 32)));
    for (size_t n : {0, 16, 31, 33, 48, 6975, 6977}) {
        EXPECT_EQ(tvn_aes_key_read(dir.file("size" + std::to_string(n)).c_str(), out),
                  tvn_aes_key_bad_size)
            << n;
        // out still holds the package's key when the loop begins, so 64 zero digits show that a
        // refused size clears it.
        EXPECT_EQ(tvn_hex(out, 32), std::string(64, '0'));
    }
    EXPECT_EQ(tvn_aes_key_read(dir.file("nosuch").c_str(), out), tvn_aes_key_cannot_read);
    EXPECT_EQ(tvn_aes_key_read(dir.file("sub").c_str(), out), tvn_aes_key_cannot_read);
    EXPECT_EQ(tvn_aes_key_read(nullptr, out), tvn_aes_key_cannot_read);
}

// The outputs decrypt with openssl back to the input: bl2enc as one CBC run
// over the first 64 KB, bl30enc and bl40enc chunk by chunk (bl40enc under
// SHA-256 of the key's first 16 bytes), all from a zero IV.
TEST(StageEncCommands, DecryptWithOpenssl) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("key.aes"), tvn_pattern(32, 11));
    tvn_write_bytes(dir.file("user.pkg"), tvn_pattern(6976, 12));
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(70000, 13));
    tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(10000, 14));
    tvn_write_bytes(dir.file("bl40.bin"), tvn_pattern(6144, 15));
    const std::string openssl = std::string("openssl enc -d -aes-256-cbc -nopad -iv ") + k_zero_iv;
    // Prints the hex of the key in a key argument file.
    const std::string key_hex = "tail -c 32 \"$KEYFILE\" | xxd -p -c 64";
    const std::string bl40_key_hex =
        "tail -c 32 \"$KEYFILE\" | head -c 16 | openssl dgst -sha256 -binary | xxd -p -c 64";
    // Splits the output into 2048-byte files and decrypts each from the zero IV. The three-digit
    // suffixes make the glob return the chunks in file order, so dec is joined correctly; c is
    // removed first because the command runs several times in one directory.
    const std::string chunked = "rm -rf c && mkdir c && split -b 2048 -d -a 3 \"$OUT\" c/ && "
                                "for f in c/*; do " +
                                openssl + " -K $K -in $f; done > dec && cmp dec \"$IN\"";
    for (const char* keyfile : {"key.aes", "user.pkg"}) {
        SCOPED_TRACE(keyfile);
        tvn_run_result r =
            tvn_run({"--bl2enc", "--input", "bl2.bin", "--aeskey", keyfile}, dir.path);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        // bl2.bin has 70000 bytes: the first 65536 must decrypt to the input, and the remaining
        // 4464 must be a plain copy. tail counts from 1, so +65537 starts at offset 65536.
        r = tvn_shell(std::string("KEYFILE=") + keyfile + "; K=$(" + key_hex +
                          ") && head -c 65536 bl2.bin.enc | " + openssl +
                          " -K $K > dec && head -c 65536 bl2.bin | cmp - dec && "
                          "tail -c +65537 bl2.bin.enc > t && tail -c +65537 bl2.bin | cmp - t",
                      dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        r = tvn_run(
            {"--bl30enc", "--input", "bl30.bin", "--aeskey", keyfile, "--output", "bl30.out"},
            dir.path);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        r = tvn_shell(std::string("KEYFILE=") + keyfile + " OUT=bl30.out IN=bl30.bin; K=$(" +
                          key_hex + ") && " + chunked,
                      dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        r = tvn_run({"--bl40enc", "--input", "bl40.bin", "--aeskey", keyfile}, dir.path);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        r = tvn_shell(std::string("KEYFILE=") + keyfile + " OUT=bl40.bin.enc IN=bl40.bin; K=$(" +
                          bl40_key_hex + ") && " + chunked,
                      dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(StageEncCommands, VariantsAndDefaults) {
    tvn_temp_dir dir;
    mkdir(dir.file("sub").c_str(), 0700);
    tvn_write_bytes(dir.file("k"), tvn_pattern(32, 16));
    tvn_write_bytes(dir.file("sub/img"), tvn_pattern(65536, 17));
    tvn_write_bytes(dir.file("empty"), {});
    tvn_write_bytes(dir.file("old"), tvn_pattern(5, 18));

    // The same image and key go through shortened options, the --in=value form, another order,
    // --level values and bl2enc3. Key and IV are the same each time, so the outputs must be equal,
    // including the one that replaces the 5-byte old.
    struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"--bl2enc", "--input", "sub/img", "--aeskey", "k"}, "sub/img.enc"},
        {{"--bl2enc3", "--input", "sub/img", "--aeskey", "k", "--output", "a"}, "a"},
        {{"--bl2enc", "--in=sub/img", "--aes", "k", "--lev", "9", "--out", "b"}, "b"},
        {{"--bl2e", "--level", "x", "--output", "old", "--input", "sub/img", "--aeskey", "k"},
         "old"},
    };
    for (const auto& c : cases) {
        tvn_run_result r = tvn_run(c.args, dir.path);
        EXPECT_EQ(r.out, "") << c.output;
        EXPECT_EQ(r.status, 0) << c.output;
    }
    auto first = tvn_read_bytes(dir.file("sub/img.enc"));
    ASSERT_EQ(first.size(), 65536u);
    EXPECT_NE(first, tvn_read_bytes(dir.file("sub/img")));
    for (const char* name : {"a", "b", "old"})
        EXPECT_EQ(tvn_read_bytes(dir.file(name)), first) << name;

    // Empty images encrypt to empty outputs.
    for (const char* word : {"--bl30enc", "--bl40enc"}) {
        tvn_run_result r = tvn_run({word, "--input", "empty", "--aeskey", "k"}, dir.path);
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_TRUE(tvn_file_exists(dir.file("empty.enc"))) << word;
        EXPECT_EQ(tvn_read_bytes(dir.file("empty.enc")).size(), 0u) << word;
    }
    // The listing also shows that no temporary file stays behind; list() does not descend, so sub
    // is looked at separately.
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"a", "b", "empty", "empty.enc", "k", "old", "sub"}));
    EXPECT_EQ(tvn_shell("ls -A sub", dir.path).out, "img\nimg.enc\n");
}

// Failing commands print their failure line, create nothing and leave an
// existing output byte for byte as it was.
TEST(StageEncCommands, FailuresLeaveNothingBehind) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("k"), tvn_pattern(32, 19));
    tvn_write_bytes(dir.file("k48"), tvn_pattern(48, 20));
    tvn_write_bytes(dir.file("short"), tvn_pattern(60000, 21));
    tvn_write_bytes(dir.file("odd"), tvn_pattern(10001, 22));
    tvn_write_bytes(dir.file("img"), tvn_pattern(65536, 23));
    mkdir(dir.file("keydir").c_str(), 0700);
    const auto img = tvn_read_bytes(dir.file("img"));

    // The code tells which step refused a row. For example, 60000 bytes are fewer than the 65536
    // that bl2enc encrypts, 10001 is no whole number of blocks, and ./img is the input under
    // another path.
    struct {
        std::string word;
        std::string input;
        std::string key;
        std::string output; // "" for the default name
        int code;
    } cases[] = {
        {"bl2enc", "nosuch", "k", "", 7223},    {"bl2enc", "img", "nosuch", "", 7228},
        {"bl2enc", "img", "keydir", "", 7237},  {"bl2enc", "img", "k48", "", 7248},
        {"bl2enc", "short", "k", "", 1390},     {"bl2enc", "img", "k", "img", 7106},
        {"bl2enc", "img", "k", "./img", 7106},  {"bl2enc", "img", "k", "nodir/out", 7106},
        {"bl2enc", "img", "k", "keydir", 7106}, {"bl2enc3", "short", "k", "", 1390},
        {"bl30enc", "nosuch", "k", "", 7391},   {"bl30enc", "img", "nosuch", "", 7396},
        {"bl30enc", "img", "keydir", "", 7405}, {"bl30enc", "img", "k48", "", 7416},
        {"bl30enc", "odd", "k", "", 1494},      {"bl30enc", "img", "k", "img", 7106},
        {"bl30enc", "keydir", "k", "", 7106},   {"bl40enc", "img", "k48", "", 7416},
        {"bl40enc", "odd", "k", "", 1619},      {"bl40enc", "img", "k", "img", 7106},
    };
    const auto sentinel = tvn_pattern(777, 24);
    for (const auto& c : cases) {
        std::string output = c.output.empty() ? c.input + ".enc" : c.output;
        std::vector<std::string> args = {"--" + c.word, "--input", c.input, "--aeskey", c.key};
        if (!c.output.empty()) {
            args.push_back("--output");
            args.push_back(c.output);
        }
        for (bool existing : {false, true}) {
            SCOPED_TRACE(c.word + " " + c.input + " " + c.key + " -> " + output +
                         (existing ? " (existing)" : ""));
            // Rows whose output is the input, a directory or inside a missing directory get no
            // sentinel, as writing it would destroy the input or fail; their second run just
            // repeats the first.
            bool plain_output = output != "img" && output != "./img" && output != "keydir" &&
                                output.find('/') == std::string::npos;
            if (existing && plain_output)
                tvn_write_bytes(dir.file(output), sentinel);
            // Taken after the sentinel is written, so that a run that adds or removes a file shows
            // up as a difference.
            auto before = dir.list();
            tvn_run_result r = tvn_run(args, dir.path);
            EXPECT_EQ(r.out, failure_line(c.word, c.code));
            // An exit status keeps only the low 8 bits: 7223 & 0xFF is 55.
            EXPECT_EQ(r.status, c.code & 0xFF);
            EXPECT_EQ(dir.list(), before);
            if (existing && plain_output) {
                EXPECT_EQ(tvn_read_bytes(dir.file(output)), sentinel);
                unlink(dir.file(output).c_str());
            }
            EXPECT_EQ(tvn_read_bytes(dir.file("img")), img);
        }
    }
    EXPECT_EQ(tvn_shell("ls -A keydir", dir.path).out, "");
}

TEST(StageEncCommands, RefusesFilesOf2GiB) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("k"), tvn_pattern(32, 25));
    // truncate makes a sparse file, so the 2 GiB take almost no disk space. 2^31 bytes is one more
    // than a signed 32-bit length can hold.
    ASSERT_EQ(tvn_shell("truncate -s 2G big", dir.path).status, 0);
    for (const char* word : {"bl2enc", "bl30enc", "bl40enc"}) {
        tvn_run_result r =
            tvn_run({std::string("--") + word, "--input", "big", "--aeskey", "k"}, dir.path);
        EXPECT_EQ(r.out, failure_line(word, 7089));
        EXPECT_EQ(r.status, 7089 & 0xFF);
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"big", "k"}));
}
