/*
 * Checks the 512-byte control block, the bl3enc command that puts it in front of an AES-256-CBC
 * payload, the LZ4C container and the AES buffer routine. Command tests write an input into a
 * temporary directory, run the tool there and take the output apart without the tool's decryptor:
 * payload_in_order undoes the block move, then openssl_decrypt uses the key and IV found in the
 * block. The plaintext must equal the zero-padded input. Refusal tests pin result codes and look
 * for files created or changed.
 */
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/stages/control_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <lz4.h>
#include <sys/stat.h>

namespace {

constexpr size_t k_block = 512;

// Sets just what the check looks at and leaves the rest zero, so a test can break one field and
// know that the result code comes from it.
std::vector<uint8_t> valid_block() {
    std::vector<uint8_t> block(k_block, 0);
    put_u16_le(block.data() + 2, 512);
    put_u16_le(block.data() + 250, 512);
    put_u16_le(block.data() + 6, 1);
    memcpy(block.data() + 12, "TVNC", 4);
    memcpy(block.data() + 252, "TVNC", 4);
    put_u32_le(block.data() + 20, 512);
    return block;
}

// The encrypted payload of a control-block-encrypted file, in payload order.
std::vector<uint8_t> payload_in_order(const std::vector<uint8_t>& file) {
    // The control block takes the place of the first 512 payload bytes, which move to the end of
    // the file; later payload bytes keep their offsets. With a 1024-byte payload the file has 1536
    // bytes, p is 1024, and the order is 1024 to 1535, then 512 to 1023. With a 512-byte payload
    // the second slice is empty. A file shorter than one block would make the subtraction wrap.
    size_t p = file.size() - k_block;
    std::vector<uint8_t> payload = tvn_slice(file, p, k_block);
    std::vector<uint8_t> rest = tvn_slice(file, k_block, p - k_block);
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// openssl's AES-256-CBC decryption of the payload with the block's key and IV.
std::vector<uint8_t> openssl_decrypt(const std::vector<uint8_t>& file, const tvn_temp_dir& dir) {
    // Reordering has to come first: CBC chains a ciphertext block into the next one, so decrypting
    // in file order would garble the seams.
    tvn_write_bytes(dir.file("payload.enc"), payload_in_order(file));
    std::string key = tvn_hex(file.data() + 64, 32);
    std::string iv = tvn_hex(file.data() + 96, 16);
    // The payload ends in zero fill rather than PKCS padding, so without -nopad openssl would look
    // for padding bytes and normally fail.
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + key + " -iv " + iv +
                                     " -in payload.enc -out payload.dec",
                                 dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return tvn_read_bytes(dir.file("payload.dec"));
}

std::vector<uint8_t> zero_padded(std::vector<uint8_t> v, size_t to) {
    // Rounds up to a multiple of to: 1000 with 512 gives 1511 / 512 * 512 = 1024. A length that is
    // already a multiple, zero included, gains nothing.
    v.resize((v.size() + to - 1) / to * to, 0);
    return v;
}

// Every field of the block that bl3enc writes, for a payload of p bytes.
void expect_block_fields(const std::vector<uint8_t>& file, uint32_t p) {
    // A fatal failure ends this helper but not the test that called it; it keeps the reads below
    // inside the file.
    ASSERT_EQ(file.size(), p + k_block);
    EXPECT_EQ(tvn_le16(file, 0), 0);
    EXPECT_EQ(tvn_le16(file, 2), 512);
    EXPECT_EQ(tvn_le16(file, 4), 1);
    EXPECT_EQ(tvn_le16(file, 6), 1);
    EXPECT_EQ(tvn_le32(file, 8), 0u);
    EXPECT_EQ(memcmp(file.data() + 12, "TVNC", 4), 0);
    EXPECT_EQ(tvn_le32(file, 16), p);
    EXPECT_EQ(tvn_le32(file, 20), 512u);
    EXPECT_EQ(tvn_le32(file, 24), p);
    EXPECT_EQ(tvn_le32(file, 28), p);
    std::vector<uint8_t> payload = payload_in_order(file);
    // The hash covers the ciphertext in payload order, so hashing the file from offset 512 on
    // gives another value once the payload is longer than one block.
    EXPECT_EQ(tvn_slice(file, 32, 32), tvn_sha256(payload.data(), payload.size()));
    EXPECT_EQ(tvn_slice(file, 112, 24), std::vector<uint8_t>(24, 0));
    // "AES-CBC" then "YYYY/MM/DD hh:mm:ss" and its terminator.
    std::string stamp(reinterpret_cast<const char*>(file.data() + 136), 26);
    // Seven letters and 19 date characters make 26, so the date starts at index 7 and its
    // separators fall at 11, 14, 17, 20 and 23.
    EXPECT_EQ(stamp.substr(0, 7), "AES-CBC");
    EXPECT_EQ(stamp[11], '/');
    EXPECT_EQ(stamp[14], '/');
    EXPECT_EQ(stamp[17], ' ');
    EXPECT_EQ(stamp[20], ':');
    EXPECT_EQ(stamp[23], ':');
    EXPECT_EQ(tvn_slice(file, 162, 88), std::vector<uint8_t>(88, 0));
    EXPECT_EQ(tvn_le16(file, 250), 512);
    EXPECT_EQ(memcmp(file.data() + 252, "TVNC", 4), 0);
    // Bytes 256 to 335 are left to the callers, because they depend on whether the input starts
    // with a stage prefix.
    EXPECT_EQ(tvn_slice(file, 336, 176), std::vector<uint8_t>(176, 0));
    EXPECT_EQ(tvn_ctrl_blk_check(file.data()), 0);
}

// Gives the permission bits, or -1 when stat fails, which no expected mode can equal.
int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Appends whole lines until n is reached or passed, then cuts the excess, so the result has
// exactly n bytes.
std::vector<uint8_t> compressible_text(size_t n) {
    std::string text;
    while (text.size() < n)
        text += "control block " + std::to_string(text.size() % 97) + " of a boot stage\n";
    text.resize(n);
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

// A row changes at most one field of a fresh valid block. Format word 0 passes like 1, while 2
// gets the code of a bad magic. Offset 255 is the last letter of the second magic, so the
// comparison has to reach its end.
TEST(CtrlBlkCheck, FieldsInOrder) {
    struct {
        const char* name;
        size_t offset;
        int width; // 2 or 4: the value written there; 0: a byte
        uint32_t value;
        int result;
    } cases[] = {
        {"valid", 0, 0, 0, 0},
        {"first magic", 12, 0, 'X', 2148},
        {"second magic", 255, 0, 'X', 2148},
        {"format word 2", 6, 2, 2, 2148},
        {"format word 0", 6, 2, 0, 0},
        {"block size 256", 2, 2, 256, 2158},
        {"second block size 256", 250, 2, 256, 2158},
        {"payload offset 1024", 20, 4, 1024, 2169},
        {"anything else", 16, 4, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> block = valid_block();
        // Width 0 with value 0 means the untouched block; other rows of width 0 overwrite a single
        // byte.
        if (c.width == 0 && c.value != 0)
            block[c.offset] = static_cast<uint8_t>(c.value);
        if (c.width == 2)
            put_u16_le(block.data() + c.offset, static_cast<uint16_t>(c.value));
        if (c.width == 4)
            put_u32_le(block.data() + c.offset, c.value);
        EXPECT_EQ(tvn_ctrl_blk_check(block.data()), c.result) << c.name;
    }
    // The magic is tested before the sizes, the sizes before the offset.
    std::vector<uint8_t> block = valid_block();
    put_u16_le(block.data() + 2, 0);
    put_u32_le(block.data() + 20, 0);
    EXPECT_EQ(tvn_ctrl_blk_check(block.data()), 2158);
    block[12] = 0;
    EXPECT_EQ(tvn_ctrl_blk_check(block.data()), 2148);
    EXPECT_EQ(tvn_ctrl_blk_check(nullptr), 2143);
    EXPECT_EQ(tvn_ctrl_blk_check(valid_block().data(), 511), 2143);
}

// Kind 1 writes its stamp at 176, clear of the AES-CBC stamp that an encrypted file carries at
// 136. Kind 2 and a null block share code 1196.
TEST(CtrlBlkStamp, KindsAndRefusals) {
    std::vector<uint8_t> block(k_block, 0);
    ASSERT_EQ(tvn_set_blk_time_stamp(1, block.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 176)).size(), 26u);
    EXPECT_EQ(memcmp(block.data() + 176, "RSA-SIG", 7), 0);
    EXPECT_EQ(tvn_slice(block, 0, 176), std::vector<uint8_t>(176, 0));
    EXPECT_EQ(tvn_set_blk_time_stamp(2, block.data()), 1196);
    EXPECT_EQ(tvn_set_blk_time_stamp(0, nullptr), 1196);
}

TEST(Bl3Enc, PlainInputsOfOneAndTwoBlocks) {
    // 1000 bytes pad to 1024, so the moved first block matters. 512 is already whole and must gain
    // no padding block.
    for (size_t size : {1000u, 512u}) {
        tvn_temp_dir dir;
        std::vector<uint8_t> input = tvn_pattern(size, 5);
        tvn_write_bytes(dir.file("in.bin"), input);
        tvn_run_result r = tvn_run({"--bl3enc", "--input", "in.bin"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        std::vector<uint8_t> file = tvn_read_bytes(dir.file("in.bin.enc"));
        uint32_t p = size == 1000 ? 1024 : 512;
        expect_block_fields(file, p);
        EXPECT_EQ(tvn_slice(file, 256, 80), std::vector<uint8_t>(80, 0));
        EXPECT_EQ(openssl_decrypt(file, dir), zero_padded(input, 512));
        // Without a key argument the block's key is a fresh one each run.
        r = tvn_run({"--bl3enc", "--input", "in.bin", "--output", "again.enc"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        // The 48 bytes span the key at 64 and the IV at 96.
        EXPECT_NE(tvn_slice(tvn_read_bytes(dir.file("again.enc")), 64, 48),
                  tvn_slice(file, 64, 48));
    }
}

TEST(Bl3Enc, KeyArgumentGivesTheKeyAndASecretOutput) {
    tvn_temp_dir dir;
    // Two key sources are accepted: a 6976-byte package, whose last 32 bytes (6944 to 6975) are
    // the key, and a bare 32-byte key file.
    std::vector<uint8_t> package = tvn_pattern(6976, 8);
    std::vector<uint8_t> key_file = tvn_pattern(32, 9);
    tvn_write_bytes(dir.file("user.pkg"), package);
    tvn_write_bytes(dir.file("aes.key"), key_file);
    std::vector<uint8_t> input = tvn_pattern(3000, 10);
    tvn_write_bytes(dir.file("in.bin"), input);
    for (const auto& [arg, key] :
         {std::pair{"user.pkg", tvn_slice(package, 6944, 32)}, std::pair{"aes.key", key_file}}) {
        tvn_run_result r = tvn_run(
            {"--bl3enc", "--input", "in.bin", "--aeskey", arg, "--output", "out.enc"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> file = tvn_read_bytes(dir.file("out.enc"));
        expect_block_fields(file, 3072);
        EXPECT_EQ(tvn_slice(file, 64, 32), key);
        // The block holds the given key in clear, so the output must be readable by its owner
        // alone.
        EXPECT_EQ(mode_of(dir.file("out.enc")), 0600);
        EXPECT_EQ(openssl_decrypt(file, dir), zero_padded(input, 512));
    }
    // A key path that does not exist is passed over: a random key.
    tvn_run_result r = tvn_run(
        {"--bl3enc", "--input", "in.bin", "--aeskey", "nosuch", "--output", "rand.enc"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(tvn_slice(tvn_read_bytes(dir.file("rand.enc")), 64, 32), key_file);
}

TEST(Bl3Enc, EncryptedInputIsLeftAlone) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("in.bin"), tvn_pattern(700, 11));
    ASSERT_EQ(tvn_run({"--bl3enc", "--input", "in.bin"}, dir.path).status, 0);
    // Encrypting again would bury the first control block inside a payload. The tool reports
    // success without a word and creates no in.bin.enc.enc.
    tvn_run_result r = tvn_run({"--bl3enc", "--input", "in.bin.enc"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.bin", "in.bin.enc"}));
}

TEST(Bl3Enc, StagePrefixIsCarriedIntoTheBlock) {
    tvn_temp_dir dir;
    // The word 0x12348765 at offset 0 marks a 512-byte prefix. The 1500 bytes behind it are the
    // payload and pad to 1536; the prefix is neither encrypted nor counted in the length.
    std::vector<uint8_t> input = tvn_pattern(512 + 1500, 12);
    put_u32_le(input.data(), 0x12348765);
    tvn_write_bytes(dir.file("in.bin"), input);
    tvn_run_result r = tvn_run({"--bl3enc", "--input", "in.bin"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> file = tvn_read_bytes(dir.file("in.bin.enc"));
    expect_block_fields(file, 1536);
    // Of the prefix just the first 80 bytes are kept, at 256 to 335 of the block.
    EXPECT_EQ(tvn_slice(file, 256, 80), tvn_slice(input, 0, 80));
    std::vector<uint8_t> payload(input.begin() + 512, input.end());
    EXPECT_EQ(openssl_decrypt(file, dir), zero_padded(payload, 512));
}

TEST(Bl3Enc, Lz4CompressesOnlyForTheExactWord) {
    struct {
        const char* name;
        std::vector<uint8_t> input;
    } inputs[] = {{"random", tvn_pattern(300000, 13)}, {"text", compressible_text(200000)}};
    for (const auto& in : inputs) {
        tvn_temp_dir dir;
        tvn_write_bytes(dir.file("in.bin"), in.input);
        tvn_run_result r =
            tvn_run({"--bl3enc", "--input", "in.bin", "--compress", "lz4"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> file = tvn_read_bytes(dir.file("in.bin.enc"));
        // Compression comes before encryption, so the LZ4C header turns up at the start of the
        // decrypted payload.
        std::vector<uint8_t> plain = openssl_decrypt(file, dir);
        ASSERT_GE(plain.size(), 128u) << in.name;
        EXPECT_EQ(memcmp(plain.data(), "LZ4C", 4), 0);
        EXPECT_EQ(memcmp(plain.data() + 92, "LZ4C", 4), 0);
        EXPECT_EQ(tvn_le16(plain, 4), 0);
        EXPECT_EQ(tvn_le16(plain, 6), 128);
        EXPECT_EQ(tvn_le32(plain, 8), in.input.size());
        uint32_t packed = tvn_le32(plain, 12);
        // Header and data are padded together: 400 packed bytes give 128 + 400 = 528, hence a
        // payload of 1024 and a file of 1536.
        EXPECT_EQ(file.size(), 512 + (128 + packed + 511) / 512 * 512) << in.name;
        EXPECT_EQ(tvn_slice(plain, 16, 32), tvn_sha256(in.input.data(), in.input.size()));
        // This hash covers the header bytes in front of it, the input's hash at 16 included, so it
        // has to be computed after they are filled in.
        EXPECT_EQ(tvn_slice(plain, 96, 32), tvn_sha256(plain.data(), 96));
        EXPECT_EQ(plain[64], 0); // the stamp's terminator
        EXPECT_EQ(plain[91], 0);
        std::vector<uint8_t> back(in.input.size());
        // Calling the LZ4 library directly shows that the data is a plain LZ4 block. The result is
        // the number of bytes written, or negative for malformed data.
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(plain.data() + 128),
                                    reinterpret_cast<char*>(back.data()), static_cast<int>(packed),
                                    static_cast<int>(back.size()));
        EXPECT_EQ(n, static_cast<int>(in.input.size())) << in.name;
        EXPECT_EQ(back, in.input) << in.name;
        // Behind the LZ4 data the payload is zero-padded.
        EXPECT_EQ(tvn_slice(plain, 128 + packed, plain.size() - 128 - packed),
                  std::vector<uint8_t>(plain.size() - 128 - packed, 0));
    }
    tvn_temp_dir dir;
    std::vector<uint8_t> input = compressible_text(5000);
    tvn_write_bytes(dir.file("in.bin"), input);
    for (const char* word : {"LZ4", "lz4x", "ucl"}) {
        tvn_run_result r = tvn_run(
            {"--bl3enc", "--input", "in.bin", "--compress", word, "--output", "o.enc"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(openssl_decrypt(tvn_read_bytes(dir.file("o.enc")), dir), zero_padded(input, 512))
            << word;
    }
}

TEST(Bl3Enc, DecryptionGivesThePaddedPayloadBack) {
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(2000, 14);
    tvn_write_bytes(dir.file("in.bin"), input);
    ASSERT_EQ(tvn_run({"--bl3enc", "--input", "in.bin"}, dir.path).status, 0);
    std::string enc = dir.file("in.bin.enc");
    // The array holds the input path, then the output path; a null output means the input's name
    // plus .dec.
    const char* args[] = {enc.c_str(), nullptr};
    ASSERT_EQ(tvn_dec_bl3_file(args), 0);
    // The block records the padded length alone, so 2000 bytes come back as 2048, with 48 zeros at
    // the end.
    EXPECT_EQ(tvn_read_bytes(enc + ".dec"), zero_padded(input, 512));
    EXPECT_EQ(mode_of(enc + ".dec"), 0600);

    std::vector<uint8_t> file = tvn_read_bytes(enc);
    std::vector<uint8_t> payload;
    ASSERT_EQ(tvn_dec_bl3_bytes(file.data(), file.size(), payload), 0);
    EXPECT_EQ(payload, zero_padded(input, 512));
}

TEST(Bl3Enc, DecryptionRefusals) {
    tvn_temp_dir dir;
    std::vector<uint8_t> input = tvn_pattern(600, 15);
    tvn_write_bytes(dir.file("in.bin"), input);
    ASSERT_EQ(tvn_run({"--bl3enc", "--input", "in.bin"}, dir.path).status, 0);
    // The 600-byte input pads to 1024, which makes this file 1536 bytes long; the two altered
    // copies change just the encrypted length at 28.
    std::vector<uint8_t> good = tvn_read_bytes(dir.file("in.bin.enc"));
    std::vector<uint8_t> too_long = good;
    // 1040 is a multiple of 16, the AES block size, but exceeds the 1024 payload bytes present.
    put_u32_le(too_long.data() + 28, 1040);
    std::vector<uint8_t> odd_length = good;
    // 100 fits into the payload but is no multiple of 16.
    put_u32_le(odd_length.data() + 28, 100);
    tvn_write_bytes(dir.file("block.only"), valid_block());
    tvn_write_bytes(dir.file("odd.bin"), tvn_pattern(1030, 16));
    tvn_write_bytes(dir.file("long.enc"), too_long);
    tvn_write_bytes(dir.file("odd.enc"), odd_length);
    std::string in = dir.file("in.bin.enc");
    // The codes separate an input that cannot be read (2065), a file size that is under 1024 or
    // not a multiple of 512 (2071), a bad encrypted length (1390), and an output that is the input
    // or cannot be created (2093).
    struct {
        std::string input;
        std::string output;
        int result;
    } cases[] = {
        {dir.file("nosuch"), "", 2065},  {dir.file("block.only"), "", 2071}, // under 1024 bytes
        {dir.file("odd.bin"), "", 2071}, {dir.file("long.enc"), "", 1390},
        {dir.file("odd.enc"), "", 1390}, {in, in, 2093},
        {in, dir.file("nodir/x"), 2093},
    };
    std::vector<std::string> before = dir.list();
    for (const auto& c : cases) {
        const char* args[] = {c.input.c_str(), c.output.empty() ? nullptr : c.output.c_str()};
        EXPECT_EQ(tvn_dec_bl3_file(args), c.result) << c.input << " " << c.output;
    }
    EXPECT_EQ(dir.list(), before);
    EXPECT_EQ(tvn_read_bytes(in), good);
}

TEST(Lz4c, HeaderFieldsAndRoundTrip) {
    std::vector<uint8_t> data = compressible_text(10000);
    std::vector<uint8_t> packed;
    ASSERT_EQ(tvn_lz4c_pack(data.data(), data.size(), false, packed), 0);
    // Without stamp and random bytes the header depends on the data alone.
    std::vector<uint8_t> again;
    ASSERT_EQ(tvn_lz4c_pack(data.data(), data.size(), false, again), 0);
    EXPECT_EQ(packed, again);
    // Stamp and random bytes belong at 48 to 91, between the input's hash and the second magic at
    // 92.
    EXPECT_EQ(tvn_slice(packed, 48, 44), std::vector<uint8_t>(44, 0));
    EXPECT_EQ(tvn_le32(packed, 12) + 128u, packed.size());
    EXPECT_TRUE(tvn_lz4c_header_ok(packed.data(), packed.size()));
    std::vector<uint8_t> back;
    ASSERT_EQ(tvn_lz4c_unpack(packed.data(), packed.size(), back), 0);
    EXPECT_EQ(back, data);

    // An empty input packs and unpacks too.
    ASSERT_EQ(tvn_lz4c_pack(nullptr, 0, true, packed), 0);
    ASSERT_EQ(tvn_lz4c_unpack(packed.data(), packed.size(), back), 0);
    EXPECT_TRUE(back.empty());
}

TEST(Lz4c, HostileHeadersAreRefused) {
    std::vector<uint8_t> data = compressible_text(4000);
    std::vector<uint8_t> good;
    ASSERT_EQ(tvn_lz4c_pack(data.data(), data.size(), true, good), 0);
    // A row patches one header field or drops cut bytes. Offset 0 means no patch; offset 6 is
    // written as 16 bits so that the raw size at 8 stays intact. The magic row stores 4D 5A 34 43,
    // which differs from LZ4C in its first letter. Raw sizes 3999 and 4001 lie one to either side
    // of the true 4000, and 0x7FFFFFFF is far beyond what LZ4 can expand a few kilobytes to.
    struct {
        const char* name;
        size_t offset;
        uint32_t value;
        size_t cut; // bytes dropped from the end
    } cases[] = {
        {"second magic", 92, 0x43345A4D, 0},
        {"header size", 6, 127, 0},
        {"packed size past the end", 12, 0xFFFFFF00u, 0},
        {"short data", 0, 0, 1},
        {"raw size too large", 8, 4001, 0},
        {"raw size too small", 8, 3999, 0},
        {"raw size beyond any expansion", 8, 0x7FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.offset == 6)
            put_u16_le(bad.data() + 6, static_cast<uint16_t>(c.value));
        else if (c.offset != 0)
            put_u32_le(bad.data() + c.offset, c.value);
        bad.resize(bad.size() - c.cut);
        std::vector<uint8_t> out;
        EXPECT_NE(tvn_lz4c_unpack(bad.data(), bad.size(), out), 0) << c.name;
    }
    std::vector<uint8_t> out;
    // One byte short of the 128-byte header, although the bytes themselves are intact.
    EXPECT_NE(tvn_lz4c_unpack(good.data(), 127, out), 0);
}

using refusal_case = tvn_refusal_case;

class Bl3EncRefusal : public ::testing::TestWithParam<refusal_case> {};

// One setup serves the whole table of cases. marked.bin is a bare stage prefix with no payload
// behind its 512 bytes, and out.enc exists beforehand, so a refused run has an earlier output it
// could damage.
TEST_P(Bl3EncRefusal, LeavesEverythingAsItWas) {
    const refusal_case& rc = GetParam();
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 0x10001, 1);
    tvn_copy_file(key.ned, dir.file("key.ned"));
    tvn_write_bytes(dir.file("aes.key"), tvn_pattern(32, 20));
    tvn_write_bytes(dir.file("in.bin"), tvn_pattern(1000, 21));
    tvn_write_bytes(dir.file("empty.bin"), {});
    std::vector<uint8_t> marked = tvn_pattern(512, 22);
    put_u32_le(marked.data(), 0x12348765);
    tvn_write_bytes(dir.file("marked.bin"), marked);
    tvn_write_text(dir.file("out.enc"), "earlier output");
    tvn_expect_refusal(dir, rc.args, rc.status, rc.message);
}

// An empty input whose output has no directory expects 7589 and not 1829, so the output is checked
// before the emptiness. A key file of the wrong length is refused with 7564, unlike a missing one,
// which is passed over. The final lambda makes the name part of the test's name, so names must be
// unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl3EncRefusal,
    ::testing::Values(
        refusal_case{"NoInput", {"--bl3enc", "--output", "out.enc"}, 7499, ""},
        refusal_case{"MissingValue", {"--bl3enc", "--input", "in.bin", "--output"}, -1, ""},
        refusal_case{
            "MissingInput", {"--bl3enc", "--input", "nosuch", "--output", "out.enc"}, 7499, ""},
        refusal_case{
            "KeyFileOfAnotherSize",
            {"--bl3enc", "--input", "in.bin", "--aeskey", "key.ned", "--output", "out.enc"},
            7564,
            ""},
        refusal_case{
            "EmptyInput", {"--bl3enc", "--input", "empty.bin", "--output", "out.enc"}, 1829, ""},
        refusal_case{"EmptyInputAndOutputInNoDirectory",
                     {"--bl3enc", "--input", "empty.bin", "--output", "nodir/out.enc"},
                     7589,
                     ""},
        refusal_case{"MarkedInputOfOneBlock",
                     {"--bl3enc", "--input", "marked.bin", "--output", "out.enc"},
                     1829,
                     ""},
        refusal_case{
            "OutputIsTheInput", {"--bl3enc", "--input", "in.bin", "--output", "in.bin"}, 7589, ""},
        refusal_case{
            "OutputIsTheKey",
            {"--bl3enc", "--input", "in.bin", "--aeskey", "aes.key", "--output", "aes.key"},
            7589,
            ""},
        refusal_case{"OutputInNoDirectory",
                     {"--bl3enc", "--input", "in.bin", "--output", "nodir/out.enc"},
                     7589,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AesCbcBuffer, RoundTripAndRefusals) {
    std::vector<uint8_t> material = tvn_pattern(48, 30);
    std::vector<uint8_t> data = tvn_pattern(1024, 31);
    std::vector<uint8_t> work = data;
    ASSERT_EQ(tvn_aes_cbc_buffer(work.data(), work.size(), material.data(), tvn_aes_encrypt), 0);
    EXPECT_NE(work, data);
    ASSERT_EQ(tvn_aes_cbc_buffer(work.data(), work.size(), material.data(), tvn_aes_decrypt), 0);
    EXPECT_EQ(work, data);
    // 17 is no multiple of 16, and gets the same code as a bad encrypted length in a file.
    EXPECT_EQ(tvn_aes_cbc_buffer(work.data(), 17, material.data(), tvn_aes_encrypt), 1390);
    EXPECT_EQ(tvn_aes_cbc_buffer(work.data(), 16, nullptr, tvn_aes_encrypt), 1370);
    EXPECT_EQ(tvn_aes_cbc_buffer(nullptr, 16, material.data(), tvn_aes_encrypt), 1370);
    // With length 0 there is nothing to touch, so the null buffer that was refused with length 16
    // is accepted.
    EXPECT_EQ(tvn_aes_cbc_buffer(nullptr, 0, material.data(), tvn_aes_encrypt), 0);
    EXPECT_EQ(work, data);
}
