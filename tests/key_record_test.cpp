/*
 * Checks the 48-byte record header and the key blob that are built from an RSA key file, in a
 * current and an older layout. Each layout can give either a full record, whose header describes
 * the blob, or a hash record, which holds the key's SHA-256 in the header itself. A header must be
 * initialised before a record is made in it; the helpers do both and hand back result, header and
 * blob together. Expected constants come from a separate calculation in Python, so the code is not
 * compared with itself. The later tests feed damaged files and tight buffers, where the header
 * must stay without a key type.
 */
#include "tool/keys/key_record.h"

#include "tests/key_fixtures.h"
#include "tests/test_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

uint32_t u32_at(const uint8_t* p) {
    // The top byte is widened before the shift, because 0x80 or more shifted by 24 would not fit
    // the signed int it is promoted to.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t u16_at(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Stores the value low byte first, the order of the key file. The caller must leave four bytes of
// room at the offset, as nothing is checked here.
void set_u32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct record_case {
    uint32_t bits;
    uint32_t exponent;
    // Type for a full record; a hash record of the same key has this number plus 4, so 1, 2, 3
    // become 5, 6, 7.
    uint8_t key_type;
    const char* tag;
    const char* hash_tag;
};

const record_case k_cases[] = {
    {1024, 3, 1, "R1SA", "R1HA"},
    {2048, 0x10001, 2, "R2SA", "R2HA"},
    {4096, 0x1374B, 3, "R4SA", "R4HA"},
};

// The starting values make omissions visible: -1 is not a result the tests expect from a record
// call, and the 0xEE fill shows which blob bytes were never written.
struct record {
    int result = -1;
    std::vector<uint8_t> header = std::vector<uint8_t>(48);
    std::vector<uint8_t> blob = std::vector<uint8_t>(8192, 0xEE);
};

// Makes a record in the current layout. The base is the offset at which the blob is to be placed;
// it is stored in the header and added to the key's offset there, but does not move anything
// inside the blob.
record make_record_x(int hash_flag, const std::string& path, uint16_t base) {
    record r;
    tvn_key_record_header_init(r.header.data());
    r.result = tvn_create_key_from_file_x(hash_flag, path.c_str(), r.blob.data(), r.blob.size(),
                                          r.header.data(), base);
    return r;
}

// Same steps for the older layout, whose blob holds just N and E.
record make_record_older(int hash_flag, const std::string& path, uint16_t base) {
    record r;
    tvn_key_record_header_init(r.header.data());
    r.result = tvn_create_key_from_file(hash_flag, path.c_str(), r.blob.data(), r.blob.size(),
                                        r.header.data(), base);
    return r;
}

// R^2 mod N, n0inv and the key hash of a block key file, computed by python
// straight from the file's N and E blocks.
struct python_constants {
    std::string rr_hex;    // 512 bytes little-endian
    std::string n0inv_hex; // 4 bytes little-endian
    std::string hash_hex;  // SHA-256 of the 1036-byte verifier key
};

python_constants python_check(const std::string& path) {
    // With w words of 32 bits, R is 2^(32w), so R squared is 2^(64w): for 1024 bits w is 32 and
    // the power is 2^2048. The hashed key is 512 + 4 + 512 + 4 + 4 = 1036 bytes, with N and R^2
    // padded to 512 bytes whatever the key size.
    const char* script = R"PY(
import hashlib, sys
b = open(sys.argv[1], 'rb').read()
w = int.from_bytes(b[544:548], 'little')
n = int.from_bytes(b[0:4 * w], 'little')
e = b[552:556]
rr = pow(2, 64 * w, n)
n0inv = (-pow(n % 2**32, -1, 2**32)) % 2**32
vkey = n.to_bytes(512, 'little') + e + rr.to_bytes(512, 'little') + \
    n0inv.to_bytes(4, 'little') + w.to_bytes(4, 'little')
print(rr.to_bytes(512, 'little').hex())
print(n0inv.to_bytes(4, 'little').hex())
print(hashlib.sha256(vkey).hexdigest())
)PY";
    tvn_temp_dir dir;
    tvn_write_text(dir.file("c.py"), script);
    tvn_run_result r = tvn_shell("python3 c.py '" + path + "'", dir.path);
    python_constants c;
    // An ASSERT cannot be used in a function that returns a value, so a failed script is recorded
    // and the code goes on. With no output both searches give npos, npos + 1 wraps to 0, and the
    // strings come out empty instead of throwing.
    EXPECT_EQ(r.status, 0) << r.err;
    size_t a = r.out.find('\n');
    size_t b = r.out.find('\n', a + 1);
    c.rr_hex = r.out.substr(0, a);
    c.n0inv_hex = r.out.substr(a + 1, b - a - 1);
    c.hash_hex = r.out.substr(b + 1, 64);
    return c;
}

class KeyRecordSizes : public ::testing::TestWithParam<record_case> {};

TEST_P(KeyRecordSizes, CurrentRecordAndBlobBytes) {
    const record_case& c = GetParam();
    const tvn_fixture_key& key = tvn_fixture_rsa_key(c.bits, c.exponent);
    std::vector<uint8_t> file = tvn_read_bytes(key.ned);
    record r = make_record_x(0, key.ned, 624);
    // A full record returns the length of its blob: five 8-byte items and the 1036-byte key, 40 +
    // 1036 = 1076. This is the same for all three key sizes because of the padding.
    ASSERT_EQ(r.result, 1076);
    const uint8_t* h = r.header.data();

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "@KEY");
    // The length in the header counts header and blob together, 48 + 1076 = 1124.
    EXPECT_EQ(u32_at(h + 4), 1124u);
    EXPECT_EQ(h[8], 1);
    EXPECT_EQ(h[9], c.key_type);
    EXPECT_EQ(u16_at(h + 10), 48);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 4), c.tag);
    EXPECT_EQ(h[16], 5);
    EXPECT_EQ(h[17], 8);
    EXPECT_EQ(u16_at(h + 18), 0);
    EXPECT_EQ(u16_at(h + 20), 624);
    EXPECT_EQ(u16_at(h + 22), 1076);
    // The key starts behind the item table, so its offset is the base plus 40: 624 + 40 = 664.
    EXPECT_EQ(u16_at(h + 24), 664);
    EXPECT_EQ(u16_at(h + 26), 1036);
    EXPECT_EQ(u32_at(h + 28), 0u);
    // Time stamp: 14 digits of local time, then a number 00 to 63.
    for (int i = 32; i < 48; ++i)
        EXPECT_TRUE(h[i] >= '0' && h[i] <= '9') << i;
    EXPECT_LE((h[46] - '0') * 10 + (h[47] - '0'), 63);

    const uint8_t* blob = r.blob.data();
    // Each row is type, offset and length, and each item begins where the one before ends: 40 +
    // 512 = 552, 552 + 4 = 556, and so on to 1076. Type 2 appears twice, first for the exponent
    // and last for the word count.
    const uint16_t items[5][3] = {
        {1, 40, 512}, {2, 552, 4}, {9, 556, 512}, {13, 1068, 4}, {2, 1072, 4}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(u16_at(blob + 8 * i), items[i][0]) << i;
        EXPECT_EQ(u16_at(blob + 8 * i + 2), items[i][1]) << i;
        EXPECT_EQ(u16_at(blob + 8 * i + 4), items[i][2]) << i;
        EXPECT_EQ(u16_at(blob + 8 * i + 6), 0) << i;
    }
    size_t n_len = c.bits / 8;
    // N is copied in the file's byte order. A 1024-bit key fills 128 bytes, so the rest of the
    // field, 168 to 551, must be zero.
    EXPECT_EQ(0, std::memcmp(blob + 40, file.data(), n_len));
    for (size_t i = 40 + n_len; i < 552; ++i)
        ASSERT_EQ(blob[i], 0) << i;
    EXPECT_EQ(u32_at(blob + 552), c.exponent);
    for (size_t i = 556 + n_len; i < 1068; ++i)
        ASSERT_EQ(blob[i], 0) << i;
    EXPECT_EQ(u32_at(blob + 1072), c.bits / 32);
    EXPECT_EQ(blob[1076], 0xEE); // nothing past the blob

    python_constants py = python_check(key.ned);
    EXPECT_EQ(tvn_hex(blob + 556, 512), py.rr_hex);
    EXPECT_EQ(tvn_hex(blob + 1068, 4), py.n0inv_hex);
    EXPECT_EQ(tvn_hex(tvn_sha256(blob + 40, 1036)), py.hash_hex);
}

TEST_P(KeyRecordSizes, HashRecordCarriesTheKeyHash) {
    const record_case& c = GetParam();
    const tvn_fixture_key& key = tvn_fixture_rsa_key(c.bits, c.exponent);
    record full = make_record_x(0, key.ned, 624);
    ASSERT_EQ(full.result, 1076);
    record hash = make_record_x(1, key.ned, 624);
    // A hash record returns 0 even when it succeeds, and so does a failed call. The key type in
    // the header is what tells them apart.
    EXPECT_EQ(hash.result, 0);
    const uint8_t* h = hash.header.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "@KEY");
    EXPECT_EQ(u32_at(h + 4), 48u);
    EXPECT_EQ(h[8], 1);
    EXPECT_EQ(h[9], c.key_type + 4);
    EXPECT_EQ(u16_at(h + 10), 48);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 4), c.hash_tag);
    std::vector<uint8_t> key_hash = tvn_sha256(full.blob.data() + 40, 1036);
    // The hash takes bytes 16 to 47, the place where a full record keeps its offsets and time
    // stamp, so the record is complete in 48 bytes.
    EXPECT_EQ(tvn_hex(h + 16, 32), tvn_hex(key_hash));
    EXPECT_EQ(tvn_hex(h + 16, 32), python_check(key.ned).hash_hex);

    // The same whatever the base, the time and the key file kind.
    record other_base = make_record_x(1, key.ned, 48);
    // Whole headers can be compared here because a hash record has no base or time stamp in it.
    EXPECT_EQ(other_base.header, hash.header);
    record from_nex = make_record_x(1, key.nex, 624);
    EXPECT_EQ(from_nex.header, hash.header);
    record full_nex = make_record_x(0, key.nex, 624);
    // Only the blobs are compared for full records, since their headers carry time stamps that may
    // differ between the two calls.
    EXPECT_EQ(0, std::memcmp(full_nex.blob.data(), full.blob.data(), 1076));

    uint8_t direct[32];
    ASSERT_EQ(tvn_key_hash_from_file_x(key.ned.c_str(), direct), 0);
    EXPECT_EQ(tvn_hex(direct, 32), tvn_hex(key_hash));
}

TEST_P(KeyRecordSizes, OlderRecordCarriesNAndE) {
    const record_case& c = GetParam();
    const tvn_fixture_key& key = tvn_fixture_rsa_key(c.bits, c.exponent);
    std::vector<uint8_t> file = tvn_read_bytes(key.ned);
    size_t n_len = c.bits / 8;
    record r = make_record_older(0, key.ned, 48);
    // The older blob has two items and an unpadded N, so its length follows the key size: for 1024
    // bits 16 + 128 + 4 = 148, and 196 with the header.
    ASSERT_EQ(r.result, static_cast<int>(16 + n_len + 4));
    const uint8_t* h = r.header.data();
    EXPECT_EQ(u32_at(h + 4), 48 + 16 + n_len + 4);
    EXPECT_EQ(h[9], c.key_type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 12), 4), c.tag);
    EXPECT_EQ(h[16], 2);
    EXPECT_EQ(h[17], 8);
    EXPECT_EQ(u16_at(h + 20), 48);
    EXPECT_EQ(u16_at(h + 22), 16 + n_len + 4);
    // Base 48 plus the 16 bytes of the two items gives 64.
    EXPECT_EQ(u16_at(h + 24), 64);
    EXPECT_EQ(u16_at(h + 26), n_len + 4);
    const uint8_t* blob = r.blob.data();
    EXPECT_EQ(u16_at(blob), 1);
    EXPECT_EQ(u16_at(blob + 2), 16);
    EXPECT_EQ(u16_at(blob + 4), n_len);
    EXPECT_EQ(u16_at(blob + 8), 2);
    EXPECT_EQ(u16_at(blob + 10), 16 + n_len);
    EXPECT_EQ(u16_at(blob + 12), 4);
    EXPECT_EQ(0, std::memcmp(blob + 16, file.data(), n_len));
    EXPECT_EQ(0, std::memcmp(blob + 16 + n_len, file.data() + 552, 4));
    // Nothing of D follows.
    EXPECT_EQ(blob[16 + n_len + 4], 0xEE);

    record hash = make_record_older(1, key.ned, 48);
    EXPECT_EQ(hash.result, 0);
    EXPECT_EQ(hash.header[9], c.key_type + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.header.data() + 12), 4), c.hash_tag);
    // The older hash covers N and E without padding, 132 bytes for a 1024-bit key against 1036 in
    // the current layout. The same key therefore has two different hashes.
    EXPECT_EQ(tvn_hex(hash.header.data() + 16, 32), tvn_hex(tvn_sha256(blob + 16, n_len + 4)));
}

INSTANTIATE_TEST_SUITE_P(KeyRecord, KeyRecordSizes, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<record_case>& info) {
                             return "rsa" + std::to_string(info.param.bits);
                         });

TEST(KeyRecord, HeaderInit) {
    // The non-zero fill proves that the function writes all 48 bytes, including those it sets to
    // zero.
    std::vector<uint8_t> h(48, 0xAA);
    tvn_key_record_header_init(h.data());
    std::vector<uint8_t> want(48, 0);
    std::memcpy(want.data(), "@KEY", 4);
    want[4] = 48;
    want[8] = 1;
    want[10] = 48;
    EXPECT_EQ(h, want);
}

TEST(KeyRecord, KeyInfoItems) {
    const tvn_fixture_key& key = tvn_fixture_rsa_key(2048, 0x10001);
    std::vector<tvn_key_info_item> info(5);
    size_t blob_length = 0;
    // The return value is the key type, 2 for 2048 bits, and 0 would mean no key. The length
    // pointer may be null, as the second call shows.
    EXPECT_EQ(tvn_create_key_info_from_file_x(key.ned.c_str(), info.data(), &blob_length), 2);
    EXPECT_EQ(blob_length, 1076u);
    EXPECT_EQ(info[4].type, 2);
    EXPECT_EQ(u32_at(info[4].data), 64u);
    EXPECT_EQ(tvn_create_key_info_from_file_x(key.ned.c_str(), info.data(), nullptr), 2);

    std::vector<tvn_key_info_item> older(2);
    EXPECT_EQ(tvn_create_key_info_from_file(key.ned.c_str(), older.data(), &blob_length), 2);
    EXPECT_EQ(blob_length, 16u + 256 + 4);
    EXPECT_EQ(older[0].offset, 16);
    EXPECT_EQ(older[1].offset, 16 + 256);
}

// The record is made from the file's bytes: the short 1696-byte form and the
// user key package give the same blob; other sizes give no key.
TEST(KeyRecord, FileSizes) {
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 3);
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    // Reference record from the complete file, against which each accepted form is compared.
    record want = make_record_x(0, key.ned, 624);
    ASSERT_EQ(want.result, 1076);

    std::vector<uint8_t> package = ned;
    // The 2296 bytes behind the key stand in the place of matrix and AES key. They are a mere
    // pattern, so this shows that a package is recognised by its size and the rest is not looked
    // at.
    std::vector<uint8_t> rest = tvn_pattern(6976 - 4680, 7);
    package.insert(package.end(), rest.begin(), rest.end());
    std::string txt;
    for (const char* name : {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"})
        txt += std::string(name) + " = 0123456789ABCDEF\n";
    struct size_case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool gives_key;
    };
    const size_case cases[] = {
        {"cut1696", std::vector<uint8_t>(ned.begin(), ned.begin() + 1696), true},
        {"package", package, true},
        {"cut1920", std::vector<uint8_t>(ned.begin(), ned.begin() + 1920), false},
        {"cut4679", std::vector<uint8_t>(ned.begin(), ned.begin() + 4679), false},
        {"txt", std::vector<uint8_t>(txt.begin(), txt.end()), false},
        {"empty", {}, false},
    };
    tvn_temp_dir dir;
    for (const size_case& c : cases) {
        std::string path = dir.file(c.name);
        tvn_write_bytes(path, c.bytes);
        for (int hash_flag : {0, 1}) {
            record r = make_record_x(hash_flag, path, 624);
            if (c.gives_key) {
                EXPECT_EQ(r.result, hash_flag ? 0 : 1076) << c.name;
                EXPECT_EQ(r.header[9], hash_flag ? 5 : 1) << c.name;
                // The blob is filled in hash mode too, so it is compared for both flags.
                EXPECT_EQ(0, std::memcmp(r.blob.data(), want.blob.data(), 1076)) << c.name;
            } else {
                EXPECT_EQ(r.result, 0) << c.name;
                // A refused file leaves the header as it was initialised, with length 48 and
                // neither type nor tag, and does not touch the blob.
                EXPECT_EQ(r.header[9], 0) << c.name;
                EXPECT_EQ(u32_at(r.header.data() + 12), 0u) << c.name;
                EXPECT_EQ(u32_at(r.header.data() + 4), 48u) << c.name;
                EXPECT_EQ(r.blob[0], 0xEE) << c.name;
            }
            record older = make_record_older(hash_flag, path, 48);
            EXPECT_EQ(older.header[9] != 0, c.gives_key) << c.name;
        }
    }
    record missing = make_record_x(0, dir.file("missing"), 624);
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.header[9], 0);
    uint8_t hash[32];
    // The direct hash function reports failure with -1, unlike the record functions, where 0 is
    // ambiguous in hash mode.
    EXPECT_EQ(tvn_key_hash_from_file_x(dir.file("missing").c_str(), hash), -1);
}

// Word counts from the file are bounded before use, and a modulus the
// big-number steps cannot take gives no key either.
TEST(KeyRecord, HostileKeyFiles) {
    const tvn_fixture_key& key = tvn_fixture_rsa_key(2048, 0x10001);
    const std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    struct hostile_case {
        const char* name;
        size_t offset;
        uint32_t value;
        // The older layout does no big-number steps, so it still takes an even modulus. It also
        // takes a two-word exponent, which the current layout refuses.
        bool older_gives_key;
    };
    // Offset 544 holds the word count of N and 1096 that of E. A count of 136 would just fill the
    // 544 bytes in front of it and is still refused, as is 33, which matches none of the key
    // sizes. 0x12345678 is even, so it has no inverse modulo 2^32.
    const hostile_case cases[] = {
        {"n_words_max", 544, 0xFFFFFFFFu, false},
        {"n_words_256", 544, 256, false},
        {"n_words_0", 544, 0, false},
        {"n_words_136", 544, 136, false},
        {"n_words_33", 544, 33, false},
        {"e_words_2", 1096, 2, true},
        {"e_words_max", 1096, 0xFFFFFFFFu, false},
        {"e_words_137", 1096, 137, false},
        {"n_zero_low_word", 0, 0, true}, // even modulus: no n0inv
        {"n_even", 0, 0x12345678u, true},
    };
    tvn_temp_dir dir;
    for (const hostile_case& c : cases) {
        // Every case starts from a fresh copy, so exactly one field is wrong at a time.
        std::vector<uint8_t> f = ned;
        set_u32(f, c.offset, c.value);
        std::string path = dir.file(c.name);
        tvn_write_bytes(path, f);
        record r = make_record_x(0, path, 624);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.header[9], 0) << c.name;
        record h = make_record_x(1, path, 624);
        EXPECT_EQ(h.header[9], 0) << c.name;
        std::vector<tvn_key_info_item> older(2);
        EXPECT_EQ(tvn_create_key_info_from_bytes(f.data(), f.size(), older.data(), nullptr) != 0,
                  c.older_gives_key)
            << c.name;
    }
    // An all-zero modulus of a valid size.
    std::vector<uint8_t> f = ned;
    // This clears the 256 bytes of N and the unused room behind them, but leaves the word count at
    // 544, so the refusal comes from the value and not from the size.
    std::memset(f.data(), 0, 512);
    std::vector<tvn_key_info_item> info(5);
    EXPECT_EQ(tvn_create_key_info_from_bytes_x(f.data(), f.size(), info.data(), nullptr), 0);
}

// The 16 time-stamp digits end the header: nothing is written behind it,
// and a blob buffer too small for the blob is refused untouched.
TEST(KeyRecord, WritesStayInsideTheBuffers) {
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 3);
    std::vector<uint8_t> area(48 + 1076 + 16, 0x5C);
    tvn_key_record_header_init(area.data());
    // The blob buffer has exactly the length needed, which must be enough. The header sits at the
    // front of a larger filled area so that a write past byte 48 shows.
    std::vector<uint8_t> blob(1076);
    ASSERT_EQ(
        tvn_create_key_from_file_x(0, key.ned.c_str(), blob.data(), blob.size(), area.data(), 624),
        1076);
    for (size_t i = 48; i < area.size(); ++i)
        ASSERT_EQ(area[i], 0x5C) << i;

    // One byte too few. The call must refuse before its first write, so the fill is unchanged and
    // the header keeps type 0.
    std::vector<uint8_t> small(1075, 0x77);
    std::vector<uint8_t> header(48);
    tvn_key_record_header_init(header.data());
    EXPECT_EQ(tvn_create_key_from_file_x(0, key.ned.c_str(), small.data(), small.size(),
                                         header.data(), 624),
              0);
    EXPECT_EQ(header[9], 0);
    EXPECT_EQ(small, std::vector<uint8_t>(1075, 0x77));
}

} // namespace
