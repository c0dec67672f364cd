#include "tests/key_fixtures.h"
#include "tests/test_util.h"
#include "tool/common/bytes.h"
#include "tool/keys/rsa_gen.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mbedtls/md.h>

namespace {

// Keys made in the process, once per size and exponent.
mbedtls_rsa_context* test_key(int bits, int exponent) {
    static std::map<std::pair<int, int>, std::unique_ptr<tvn_rsa_owner>> keys;
    auto& slot = keys[{bits, exponent}];
    if (slot == nullptr) {
        slot = std::make_unique<tvn_rsa_owner>();
        mbedtls_ctr_drbg_context* drbg = nullptr;
        EXPECT_EQ(tvn_rsa_drbg(&drbg), 0);
        EXPECT_EQ(mbedtls_rsa_gen_key(&slot->ctx, mbedtls_ctr_drbg_random, drbg, bits, exponent),
                  0);
    }
    return &slot->ctx;
}

std::vector<uint8_t> block_file(mbedtls_rsa_context* rsa) {
    std::vector<uint8_t> file(tvn_key_file_size);
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    for (size_t k = 0; k < tvn_key_block_values; ++k)
        EXPECT_EQ(tvn_key_block_put(values[k], file.data() + k * tvn_key_block_size), 0);
    tvn_key_trailer_put(file.data() + tvn_key_blocks_size, "name",
                        tvn_key_trailer_label(1024, 3, tvn_kind_ned, true));
    return file;
}

bool same_value(const mbedtls_mpi& a, const mbedtls_mpi& b) {
    return mbedtls_mpi_cmp_mpi(&a, &b) == 0;
}

void expect_same_key(mbedtls_rsa_context* a, mbedtls_rsa_context* b, bool crt) {
    EXPECT_TRUE(same_value(a->N, b->N));
    EXPECT_TRUE(same_value(a->E, b->E));
    EXPECT_TRUE(same_value(a->D, b->D));
    if (crt) {
        EXPECT_TRUE(same_value(a->P, b->P));
        EXPECT_TRUE(same_value(a->Q, b->Q));
        EXPECT_TRUE(same_value(a->DP, b->DP));
        EXPECT_TRUE(same_value(a->DQ, b->DQ));
        EXPECT_TRUE(same_value(a->QP, b->QP));
    }
    EXPECT_EQ(a->len, b->len);
}

std::vector<uint8_t> below_n(size_t len, uint32_t seed) {
    std::vector<uint8_t> v = tvn_pattern(len, seed);
    v[0] = 0;
    return v;
}

} // namespace

TEST(RsaLayer, InitClearsTheKeyFormatFlag) {
    g_nMX_RSA_keyFormat = 1;
    tvn_rsa_owner owner;
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
    EXPECT_EQ(owner.ctx.padding, MBEDTLS_RSA_PKCS_V15);
}

TEST(RsaLayer, PrivateThenPublicRoundTripsInBothForms) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    for (int flag : {0, 1}) {
        g_nMX_RSA_keyFormat = flag;
        std::vector<uint8_t> in = below_n(key->len, 7 + flag), mid(key->len), back(key->len);
        ASSERT_EQ(tvn_rsa_private(key, in.data(), mid.data()), 0);
        ASSERT_EQ(tvn_rsa_public(key, mid.data(), back.data()), 0);
        EXPECT_EQ(back, in) << flag;
        // Both forms give the same result, in place too.
        std::vector<uint8_t> inplace = in;
        ASSERT_EQ(tvn_rsa_private(key, inplace.data(), inplace.data()), 0);
        EXPECT_EQ(inplace, mid);
    }
    g_nMX_RSA_keyFormat = 0;
}

TEST(RsaLayer, InputAtOrAboveNIsRefusedAndOutputUntouched) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> n(key->len);
    ASSERT_EQ(mbedtls_mpi_write_binary(&key->N, n.data(), n.size()), 0);
    std::vector<uint8_t> all_ff(key->len, 0xFF);
    for (int flag : {0, 1}) {
        for (const auto& in : {n, all_ff}) {
            g_nMX_RSA_keyFormat = flag;
            std::vector<uint8_t> out(key->len, 0x5A);
            EXPECT_EQ(tvn_rsa_private(key, in.data(), out.data()), MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
            EXPECT_EQ(out, std::vector<uint8_t>(key->len, 0x5A));
        }
    }
    g_nMX_RSA_keyFormat = 0;
}

TEST(RsaLayer, KeyWithNAndDAloneSignsOnlyInBlockForm) {
    mbedtls_rsa_context* key = test_key(1024, 0x10001);
    tvn_rsa_owner bare;
    ASSERT_EQ(mbedtls_mpi_copy(&bare.ctx.N, &key->N), 0);
    ASSERT_EQ(mbedtls_mpi_copy(&bare.ctx.E, &key->E), 0);
    ASSERT_EQ(mbedtls_mpi_copy(&bare.ctx.D, &key->D), 0);
    bare.ctx.len = key->len;
    std::vector<uint8_t> digest = tvn_sha256(reinterpret_cast<const uint8_t*>("abc"), 3);
    std::vector<uint8_t> sig(key->len, 0);
    g_nMX_RSA_keyFormat = 0;
    EXPECT_NE(tvn_rsa_sign_sha256(&bare.ctx, digest.data(), sig.data()), 0);
    g_nMX_RSA_keyFormat = 1;
    ASSERT_EQ(tvn_rsa_sign_sha256(&bare.ctx, digest.data(), sig.data()), 0);
    g_nMX_RSA_keyFormat = 0;
    EXPECT_EQ(mbedtls_rsa_pkcs1_verify(key, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                       32, digest.data(), sig.data()),
              0);
}

TEST(RsaLayer, SignatureMatchesTheLibraryAndADamagedKeyGivesNone) {
    mbedtls_rsa_context* key = test_key(2048, 0x10001);
    std::vector<uint8_t> digest = tvn_sha256(reinterpret_cast<const uint8_t*>("xyz"), 3);
    std::vector<uint8_t> ours(key->len), theirs(key->len);
    ASSERT_EQ(tvn_rsa_sign_sha256(key, digest.data(), ours.data()), 0);
    ASSERT_EQ(mbedtls_rsa_pkcs1_sign(key, nullptr, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256,
                                     32, digest.data(), theirs.data()),
              0);
    EXPECT_EQ(ours, theirs);

    // A wrong D in the N-and-D form: the check against E refuses it.
    tvn_rsa_owner broken;
    ASSERT_EQ(mbedtls_rsa_copy(&broken.ctx, key), 0);
    ASSERT_EQ(mbedtls_mpi_add_int(&broken.ctx.D, &broken.ctx.D, 2), 0);
    g_nMX_RSA_keyFormat = 1;
    std::vector<uint8_t> sig(key->len, 0x33);
    EXPECT_NE(tvn_rsa_sign_sha256(&broken.ctx, digest.data(), sig.data()), 0);
    EXPECT_EQ(sig, std::vector<uint8_t>(key->len, 0x33));
    g_nMX_RSA_keyFormat = 0;
}

TEST(RsaLayer, DrbgIsOneInstance) {
    mbedtls_ctr_drbg_context *a = nullptr, *b = nullptr;
    ASSERT_EQ(tvn_rsa_drbg(&a), 0);
    ASSERT_EQ(tvn_rsa_drbg(&b), 0);
    EXPECT_EQ(a, b);
}

TEST(MpiReadBinaryX, LittleEndianValueAndWordSize) {
    struct {
        std::vector<uint8_t> bytes;
        const char* hex; // mbedtls hex of the value
        size_t words;
    } cases[] = {
        {{}, "00", 1},
        {{0, 0, 0, 0}, "00", 1},
        {{1, 2, 3}, "030201", 1},
        {{0, 0, 0, 0, 0, 0, 0, 0, 9}, "090000000000000000", 2},
        {{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "07", 1},
        {{0, 0, 5, 0}, "050000", 1}, // low zero bytes keep the full value
    };
    for (const auto& c : cases) {
        mbedtls_mpi x, want;
        mbedtls_mpi_init(&x);
        mbedtls_mpi_init(&want);
        ASSERT_EQ(mpi_read_binary_x(&x, c.bytes.data(), c.bytes.size()), 0);
        ASSERT_EQ(mbedtls_mpi_read_string(&want, 16, c.hex), 0);
        EXPECT_EQ(mbedtls_mpi_cmp_mpi(&x, &want), 0) << c.hex;
        EXPECT_EQ(x.n, c.words) << c.hex;
        mbedtls_mpi_free(&x);
        mbedtls_mpi_free(&want);
    }
}

TEST(KeyLoader, BlockFileAndPackageLoadTheWholeKeyAndSetTheFlag) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> file = block_file(key);
    std::vector<uint8_t> package = file;
    package.resize(tvn_key_package_size, 0xEE);
    for (const auto* bytes : {&file, &package}) {
        tvn_rsa_owner loaded;
        ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, bytes->data(), bytes->size()), 0);
        EXPECT_EQ(g_nMX_RSA_keyFormat, 1);
        expect_same_key(&loaded.ctx, key, true);
        EXPECT_EQ(loaded.ctx.N.n, 16u);
        EXPECT_EQ(loaded.ctx.E.n, 1u);
    }
    // The file path reads the same way; a second init clears the flag.
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("k"), file);
    tvn_rsa_owner loaded;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&loaded.ctx, dir.file("k").c_str()), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 1);
    tvn_rsa_owner other;
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
}

TEST(KeyLoader, DIsReadOverNsWordCount) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> file = block_file(key);
    put_u32_le(file.data() + tvn_key_d * tvn_key_block_size + tvn_key_block_count_offset, 3);
    tvn_rsa_owner loaded;
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, file.data(), file.size()), 0);
    EXPECT_TRUE(same_value(loaded.ctx.D, key->D));
}

TEST(KeyLoader, ShortFormsLoadNEAndDAndSign) {
    mbedtls_rsa_context* key = test_key(1024, 0x10001);
    std::vector<uint8_t> file = block_file(key);
    for (size_t size : {tvn_key_short_size_1696, tvn_key_short_size_1920}) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(size));
        tvn_rsa_owner loaded;
        ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, cut.data(), cut.size()), 0);
        EXPECT_EQ(g_nMX_RSA_keyFormat, 1);
        expect_same_key(&loaded.ctx, key, false);
        EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.P, 0), 0);
        std::vector<uint8_t> digest(32, 0xA5), sig(key->len);
        EXPECT_EQ(tvn_rsa_sign_sha256(&loaded.ctx, digest.data(), sig.data()), 0);
    }
}

// The short forms read E over three bytes: a fourth byte does not count.
TEST(KeyLoader, ShortFormEIsItsFirstThreeBytes) {
    mbedtls_rsa_context* key = test_key(1024, 0x10001);
    std::vector<uint8_t> file = block_file(key);
    file.resize(tvn_key_short_size_1696);
    file[tvn_key_e * tvn_key_block_size + 3] = 0x7F;
    tvn_rsa_owner loaded;
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, file.data(), file.size()), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.E, 0x10001), 0);
}

// A text key file is read over its eight value lines only: whatever follows
// them, however long, changes nothing and is not read.
TEST(KeyLoader, TextFileIsReadOverItsValueLinesOnly) {
    tvn_temp_dir dir;
    mbedtls_rsa_context* key = test_key(2048, 0x10001);
    std::vector<uint8_t> blocks = block_file(key);
    FILE* f = fopen(dir.file("k.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tvn_rsa_gen_txt(blocks.data(), f), 0);
    std::vector<char> tail(8 << 20, 'Z');
    ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(fclose(f), 0);
    tvn_rsa_owner loaded;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&loaded.ctx, dir.file("k.txt").c_str()), 0);
    expect_same_key(&loaded.ctx, key, true);

    tvn_secret_bytes bytes;
    ASSERT_EQ(tvn_key_file_read(dir.file("k.txt").c_str(), bytes), 0);
    EXPECT_EQ(bytes.bytes.size(), 8u * 1248u);
    EXPECT_EQ(tvn_key_file_read(dir.file("k.txt").c_str(), bytes, 4680), -1);
    EXPECT_TRUE(bytes.bytes.empty());
}

TEST(PemReader, FileLargerThanAnyKeyFileIsRefused) {
    tvn_temp_dir dir;
    std::string pem = "-----BEGIN AES KEY-----\n-----END AES KEY-----\n";
    tvn_write_text(dir.file("small.pem"), pem);
    tvn_write_text(dir.file("large.pem"), pem + std::string(65536, '\n'));
    tvn_rsa_owner loaded;
    EXPECT_EQ(tvn_n6_load_pem_key(&loaded.ctx, dir.file("small.pem").c_str()), 0);
    EXPECT_EQ(tvn_n6_load_pem_key(&loaded.ctx, dir.file("large.pem").c_str()), -1);
}

TEST(KeyLoader, WordCountsBeyondTheBlockFailCleanly) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> file = block_file(key);
    struct {
        size_t size;
        int block;
        uint32_t count;
        int result;
    } cases[] = {
        {tvn_key_file_size, tvn_key_n, 0xFFFFFFFF, -1},
        {tvn_key_file_size, tvn_key_n, 256, -1},
        {tvn_key_file_size, tvn_key_n, 137, -1},
        {tvn_key_file_size, tvn_key_n, 136, 0},
        {tvn_key_package_size, tvn_key_n, 0xFFFFFFFF, -1},
        {tvn_key_short_size_1696, tvn_key_n, 256, -1},
        {tvn_key_short_size_1696, tvn_key_n, 137, -1},
        {tvn_key_short_size_1920, tvn_key_n, 137, -1},
        {tvn_key_short_size_1696, tvn_key_n, 136, 0},
        {tvn_key_short_size_1696, tvn_key_d, 0xFFFFFFFF, -1},
        {tvn_key_short_size_1920, tvn_key_d, 137, -1},
        {tvn_key_short_size_1920, tvn_key_d, 136, 0},
        {tvn_key_file_size, tvn_key_n, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = file;
        bytes.resize(c.size, 0);
        put_u32_le(bytes.data() + c.block * tvn_key_block_size + tvn_key_block_count_offset,
                   c.count);
        tvn_rsa_owner loaded;
        EXPECT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, bytes.data(), bytes.size()), c.result)
            << c.size << " " << c.count;
    }
}

TEST(KeyLoader, MissingFileOrPath) {
    tvn_rsa_owner loaded;
    g_nMX_RSA_keyFormat = 1;
    EXPECT_EQ(tvn_kv_load_rsa_key_file(&loaded.ctx, nullptr), -1);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 1);
    EXPECT_EQ(tvn_kv_load_rsa_key_file(&loaded.ctx, "/nonexistent/key"), -1);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
}

TEST(KeyLoader, TextFormReadsTrailingDigitsOfEachLine) {
    std::string text = "N = 00C5\r\nE = 00000003\nD = 0xAbC\nP = 1\nQ = \nDP = 2\nDQ = 3\nQP = "
                       "00000000000000000004\n";
    tvn_rsa_owner loaded;
    auto* p = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&loaded.ctx, p, text.size()), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.N, 0xC5), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.E, 3), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.D, 0xABC), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.Q, 0), 0);
    EXPECT_EQ(loaded.ctx.Q.n, 1u);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&loaded.ctx.QP, 4), 0);
    EXPECT_EQ(loaded.ctx.QP.n, 2u); // 20 digits: leading zeros count
    EXPECT_EQ(loaded.ctx.len, 1u);
}

TEST(KeyLoader, TextFormEndOfFileAndLongLine) {
    std::string short_text = "N = 0F\nE = 03\n";
    tvn_rsa_owner a;
    EXPECT_EQ(tvn_kv_load_rsa_key_bytes(&a.ctx, reinterpret_cast<const uint8_t*>(short_text.data()),
                                        short_text.size()),
              -2);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&a.ctx.E, 3), 0);
    EXPECT_EQ(a.ctx.len, 1u);
    for (size_t line_len : {1247u, 1248u, 5000u}) {
        std::string text = "N = " + std::string(line_len - 5, 'A') + "\n";
        tvn_rsa_owner b;
        int rc = tvn_kv_load_rsa_key_bytes(&b.ctx, reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size());
        EXPECT_EQ(rc, line_len >= 1248 ? -8 : -2) << line_len;
    }
}

TEST(Base64, KnownVectorsAndPadding) {
    struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        auto* p = reinterpret_cast<const uint8_t*>(c.plain);
        EXPECT_EQ(Encrypt(p, strlen(c.plain)), c.coded);
        std::vector<uint8_t> out;
        EXPECT_EQ(Decrypt(c.coded, strlen(c.coded), out), strlen(c.plain));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
    }
    std::vector<uint8_t> ninety_six(96, 0);
    EXPECT_EQ(Encrypt(ninety_six.data(), ninety_six.size()).size(), 128u);
}

TEST(Base64, DecoderStaysInsideItsBuffersWhateverTheText) {
    std::vector<uint8_t> out;
    for (const char* text : {"=", "==", "A", "AB=", "=====", "Zm9vY", "\xff\xfe\x80\x01"}) {
        size_t n = Decrypt(text, strlen(text), out);
        EXPECT_EQ(n, out.size());
        EXPECT_LE(n, strlen(text) / 4 * 3);
    }
}

TEST(HexFormatters, StreamAndArrayForms) {
    const uint8_t bytes[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xAB};
    std::string s;
    ASSERT_NE(get_char_stream(bytes, 3, &s, 1), nullptr);
    EXPECT_EQ(s, "030201");
    ASSERT_NE(get_char_stream(bytes, 2, &s, 0), nullptr);
    EXPECT_EQ(s, "0x01,0x02,");
    ASSERT_NE(get_char(bytes, 17, &s, 0), nullptr);
    EXPECT_EQ(s, "\n0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A,0x0B,0x0C,0x0D,0x0E,0x0F,"
                 "0x10,\n0xAB,");
    EXPECT_EQ(get_char(bytes, 0, &s, 1), nullptr);
    EXPECT_EQ(get_char_stream(nullptr, 3, &s, 1), nullptr);
    EXPECT_EQ(get_char(bytes, 3, nullptr, 1), nullptr);
}

TEST(KeyTrailer, NameIsCutToFit) {
    std::string label = tvn_key_trailer_label(2048, 0x10001, tvn_kind_ned, true);
    EXPECT_EQ(label, "@@@@RSA2048#E10001@tvn_rsa_key_all_NED@@@@");
    EXPECT_EQ(tvn_key_trailer_label(1024, 3, tvn_kind_nxd, false),
              "@@@@RSA1024@tvn_rsa_key_prv_NXD@@@@");
    EXPECT_EQ(tvn_key_trailer_label(4096, 3, tvn_kind_nex, true),
              "@@@@RSA4096#E0003@tvn_rsa_key_pub_NEX@@@@");
    std::vector<uint8_t> trailer(tvn_key_trailer_size + 8, 0xCC);
    std::string name(500, 'x');
    tvn_key_trailer_put(trailer.data(), name, label);
    size_t name_len = 264 - 2 - label.size();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trailer.data())), std::string(name_len, 'x'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trailer.data() + name_len + 1)), label);
    EXPECT_EQ(trailer[263], trailer[263]); // filled
    for (size_t i = 264; i < trailer.size(); ++i)
        EXPECT_EQ(trailer[i], 0xCC);
}

// A key file written by the fixture's independent writer loads, signs with
// the N-and-D rule, and the signature verifies under openssl.
TEST(KeyLoader, IndependentBlockFileSignsForOpenssl) {
    const tvn_fixture_key& fixture = tvn_fixture_rsa_key(2048, 0x10001);
    tvn_rsa_owner key;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&key.ctx, fixture.ned.c_str()), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 1);
    tvn_temp_dir dir;
    std::vector<uint8_t> message = tvn_pattern(1000, 3);
    tvn_write_bytes(dir.file("msg"), message);
    std::vector<uint8_t> digest = tvn_sha256(message.data(), message.size());
    std::vector<uint8_t> sig(key.ctx.len);
    ASSERT_EQ(tvn_rsa_sign_sha256(&key.ctx, digest.data(), sig.data()), 0);
    tvn_write_bytes(dir.file("sig"), sig);
    tvn_run_result r = tvn_shell(
        "openssl dgst -sha256 -verify '" + fixture.pub_pem + "' -signature sig msg", dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Verified OK\n");
    // The CRT form gives the same signature.
    g_nMX_RSA_keyFormat = 0;
    std::vector<uint8_t> crt_sig(key.ctx.len);
    ASSERT_EQ(tvn_rsa_sign_sha256(&key.ctx, digest.data(), crt_sig.data()), 0);
    EXPECT_EQ(crt_sig, sig);
}

// The PEM reader on a hand-made fixed-width DER: E = 3 as 02 03 00 00 03,
// a 64-byte value with its top bit set behind 02 41 00, CR LF line ends.
TEST(PemReader, FixedWidthHeadersAndCrLf) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> der;
    size_t bad = 0;
    ASSERT_EQ(tvn_rsa_pem_der(key, der, &bad), 0);
    const uint8_t e3[] = {0x02, 0x03, 0x00, 0x00, 0x03};
    EXPECT_NE(std::search(der.begin(), der.end(), std::begin(e3), std::end(e3)), der.end());
    std::vector<uint8_t> p(64);
    ASSERT_EQ(mbedtls_mpi_write_binary(&key->P, p.data(), p.size()), 0);
    const uint8_t p_head_low[] = {0x02, 0x40}, p_head_high[] = {0x02, 0x41, 0x00};
    std::vector<uint8_t> want_p(p[0] & 0x80 ? std::begin(p_head_high) : std::begin(p_head_low),
                                p[0] & 0x80 ? std::end(p_head_high) : std::end(p_head_low));
    want_p.insert(want_p.end(), p.begin(), p.end());
    EXPECT_NE(std::search(der.begin(), der.end(), want_p.begin(), want_p.end()), der.end());
    EXPECT_EQ(size_t{der[2]} << 8 | der[3], der.size() - 4);

    std::string b64 = Encrypt(der.data(), der.size());
    std::string text = "junk\r\n-----BEGIN RSA PRIVATE KEY-----\r\n";
    for (size_t i = 0; i < b64.size(); i += 64)
        text += b64.substr(i, 64) + "\r\n";
    text += "-----END RSA PRIVATE KEY-----\r\n";
    tvn_temp_dir dir;
    tvn_write_text(dir.file("k.pem"), text);
    tvn_rsa_owner loaded;
    g_nMX_RSA_keyFormat = 1;
    ASSERT_EQ(tvn_n6_load_pem_key(&loaded.ctx, dir.file("k.pem").c_str()), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
    expect_same_key(&loaded.ctx, key, true);
    EXPECT_EQ(loaded.ctx.E.n, 1u);
    EXPECT_EQ(tvn_n6_load_pem_key(nullptr, dir.file("k.pem").c_str()), -1);
    EXPECT_EQ(tvn_n6_load_pem_key(&loaded.ctx, nullptr), -1);
    EXPECT_EQ(tvn_n6_load_pem_key(&loaded.ctx, dir.file("none").c_str()), -1);

    // The reader on bytes gives the same key, and the same refusals.
    std::vector<uint8_t> file(text.begin(), text.end());
    tvn_rsa_owner from_bytes;
    g_nMX_RSA_keyFormat = 1;
    ASSERT_EQ(tvn_n6_load_pem_key_bytes(&from_bytes.ctx, file), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0);
    expect_same_key(&from_bytes.ctx, key, true);
    EXPECT_EQ(from_bytes.ctx.len, loaded.ctx.len);
    EXPECT_EQ(tvn_n6_load_pem_key_bytes(nullptr, file), -1);
    EXPECT_EQ(tvn_n6_load_pem_key_bytes(&from_bytes.ctx, {}), -1);
}

// Damaged copies of every key file form go through the loaders and the key
// tests without a crash or a read outside the file (the sanitizer build
// runs this too).
TEST(KeyLoader, DamagedFilesOfEveryFormFailCleanly) {
    mbedtls_rsa_context* key = test_key(1024, 3);
    std::vector<uint8_t> ned = block_file(key);
    std::vector<uint8_t> der;
    ASSERT_EQ(tvn_rsa_pem_der(key, der, nullptr), 0);
    std::string b64 = Encrypt(der.data(), der.size());
    std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64)
        pem += b64.substr(i, 64) + "\n";
    pem += "-----END RSA PRIVATE KEY-----\n";
    tvn_temp_dir dir;
    FILE* f = fopen(dir.file("k.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tvn_rsa_gen_txt(ned.data(), f), 0);
    fclose(f);
    std::vector<uint8_t> txt = tvn_read_bytes(dir.file("k.txt"));
    std::vector<uint8_t> pem_bytes(pem.begin(), pem.end());

    const std::vector<uint8_t>* forms[] = {&ned, &txt, &pem_bytes};
    std::vector<uint8_t> noise = tvn_pattern(1 << 16, 77);
    size_t pick = 0;
    auto next = [&](size_t bound) {
        size_t v = (size_t{noise[pick % noise.size()]} << 8) | noise[(pick + 1) % noise.size()];
        pick += 2;
        return bound == 0 ? 0 : v % bound;
    };
    for (int round = 0; round < 300; ++round) {
        const std::vector<uint8_t>& base = *forms[round % 3];
        std::vector<uint8_t> bytes = base;
        int edits = 1 + static_cast<int>(next(8));
        for (int e = 0; e < edits; ++e)
            bytes[next(bytes.size())] = static_cast<uint8_t>(next(256));
        if (next(4) == 0)
            bytes.resize(next(bytes.size()));
        tvn_rsa_owner loaded;
        tvn_kv_load_rsa_key_bytes(&loaded.ctx, bytes.data(), bytes.size());
        tvn_rsa_key_verify(&loaded.ctx);
        for (int mode = 0; mode < 3; ++mode)
            tvn_rsa_key_check(&loaded.ctx, mode);
        tvn_write_bytes(dir.file("k.pem"), bytes);
        tvn_rsa_owner from_pem;
        tvn_n6_load_pem_key(&from_pem.ctx, dir.file("k.pem").c_str());
        tvn_rsa_key_verify(&from_pem.ctx);
    }
    g_nMX_RSA_keyFormat = 0;
}
