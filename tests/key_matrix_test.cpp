/*
 * Checks the key matrix code: the table header, the digest over a matrix's key hashes, and the
 * lookup that finds a signing key in a matrix. Key files from the shared fixtures become 48-byte
 * hash records, four records behind a 16-byte header make a 208-byte matrix, and a root and a user
 * matrix make a pair, bare or behind 1848 leading bytes. Tests then change single bytes of these
 * buffers and expect an exact code for each refusal. The lookup tests start from freshly built
 * matrices and files, while the keys are made once and shared.
 */
#include "tool/keys/key_matrix.h"

#include "tool/keys/key_record.h"

#include "tests/key_fixtures.h"
#include "tests/test_util.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The 48-byte hash record of a key file (current or older scheme).
std::vector<uint8_t> hash_record(const std::string& path, bool older = false) {
    // The record is written into header, which must be initialised first; scratch only gives the
    // loader room for the key itself.
    std::vector<uint8_t> header(48);
    std::vector<uint8_t> scratch(8192);
    tvn_key_record_header_init(header.data());
    if (older)
        tvn_create_key_from_file(1, path.c_str(), scratch.data(), scratch.size(), header.data(), 0);
    else
        tvn_create_key_from_file_x(1, path.c_str(), scratch.data(), scratch.size(), header.data(),
                                   0);
    // Byte 9 is the record's type. A loader can succeed without making a hash record, as it does
    // for a TXT key, so the type is tested here. It is an EXPECT since an ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_GE(header[9], 5) << path;
    return header;
}

// Records go to offsets 16, 64, 112 and 160. With fewer than four the rest stay zero while the
// header still counts four, so matrix_of({}) is a well-formed table that lists no key; records
// after the fourth are dropped.
std::vector<uint8_t> matrix_of(const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<uint8_t> m(208);
    tvn_key_matrix_header_init(m.data());
    for (size_t i = 0; i < entries.size() && i < 4; ++i)
        std::memcpy(m.data() + 16 + 48 * i, entries[i].data(), 48);
    return m;
}

// Root key matrix then user key matrix; the signed form puts 1848 leading
// bytes (16 bytes and the signed image's header, signature and key record)
// in front of the pair.
std::vector<uint8_t> pair_of(const std::vector<uint8_t>& root, const std::vector<uint8_t>& user) {
    std::vector<uint8_t> p = root;
    p.insert(p.end(), user.begin(), user.end());
    return p;
}

// The result is 1848 + 416 = 2264 bytes, with the root matrix at 1848 and the user matrix at 2056.
std::vector<uint8_t> signed_of(const std::vector<uint8_t>& pair) {
    std::vector<uint8_t> s = tvn_pattern(1848, 3);
    s.insert(s.end(), pair.begin(), pair.end());
    return s;
}

// The last 32 bytes of the record. The pointer goes into the vector, so the record must outlive
// its use.
const uint8_t* entry_hash(const std::vector<uint8_t>& record) {
    return record.data() + 16;
}

struct keys {
    std::string root_a, root_b, user, stranger; // NED files
    std::string root_a_nex;
};

// Made on first use, so key generation does not run while the test program starts up. root_b, user
// and stranger share size and exponent and differ only by id, so a lookup cannot tell them apart
// by anything but the key itself. No test puts stranger into a matrix.
const keys& test_keys() {
    static keys k = [] {
        keys r;
        r.root_a = tvn_fixture_rsa_key(2048, 0x10001, 0).ned;
        r.root_a_nex = tvn_fixture_rsa_key(2048, 0x10001, 0).nex;
        r.root_b = tvn_fixture_rsa_key(1024, 3, 0).ned;
        r.user = tvn_fixture_rsa_key(1024, 3, 1).ned;
        r.stranger = tvn_fixture_rsa_key(1024, 3, 2).ned;
        return r;
    }();
    return k;
}

TEST(KeyMatrix, HeaderInit) {
    // Filled with 0xAA first, so a byte that the initialiser leaves alone shows up in the
    // comparison.
    std::vector<uint8_t> m(208, 0xAA);
    tvn_key_matrix_header_init(m.data());
    std::vector<uint8_t> want(208, 0);
    std::memcpy(want.data(), "@KMX", 4);
    want[4] = 1;
    want[6] = 16;
    // The header size is a 2-byte field and the total at offset 8 a 4-byte one, both
    // little-endian. Their values are below 256, so setting the low byte is enough.
    want[8] = 208;
    want[12] = 4;
    want[13] = 48;
    EXPECT_EQ(m, want);
}

TEST(KeyMatrix, RootKeyHashIsTheDigestOfTheFourEntryHashes) {
    const keys& k = test_keys();
    std::vector<uint8_t> a = hash_record(k.root_a), b = hash_record(k.root_b),
                         u = hash_record(k.user);
    // Two different keys in turn, so a digest over the entries in the wrong order, or over one
    // entry four times, does not match.
    std::vector<uint8_t> root = matrix_of({a, b, a, b});
    std::vector<uint8_t> user = matrix_of({u, u, u, u});
    std::vector<uint8_t> signed_matrix = signed_of(pair_of(root, user));

    std::vector<uint8_t> concat;
    // Only the 32 hash bytes of each record count, 128 bytes in all; the 16 bytes before each hash
    // stay out of the digest.
    for (const auto* r : {&a, &b, &a, &b})
        concat.insert(concat.end(), r->begin() + 16, r->end());
    std::vector<uint8_t> want = tvn_sha256(concat.data(), concat.size());

    uint8_t out[32];
    ASSERT_EQ(tvn_load_sha2_from_keymax(signed_matrix.data(), signed_matrix.size(), out, 1), 0);
    EXPECT_EQ(tvn_hex(out, 32), tvn_hex(want));
    // Independently: python over the entries' bytes in the file.
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("skm"), signed_matrix);
    // The slice 1848 to 2056 is the root matrix. Entry 0 has its hash at 32 to 64 and entry 3 at
    // 176 to 208, which is the end of the matrix.
    tvn_run_result py = tvn_shell(
        "python3 -c \"import hashlib;b=open('skm','rb').read()[1848:2056];"
        "print(hashlib.sha256(b''.join(b[16+48*i+16:16+48*i+48] for i in range(4))).hexdigest())\"",
        dir.path);
    EXPECT_EQ(py.out, tvn_hex(want) + "\n") << py.err;

    // Only the lowest bit of the half selector counts.
    uint8_t again[32];
    // 3 and -1 both have their lowest bit set and so pick the root half as 1 does. The values 0, 2
    // and -2 below pick the user half.
    ASSERT_EQ(tvn_load_sha2_from_keymax(signed_matrix.data(), signed_matrix.size(), again, 3), 0);
    EXPECT_EQ(0, std::memcmp(out, again, 32));
    ASSERT_EQ(tvn_load_sha2_from_keymax(signed_matrix.data(), signed_matrix.size(), again, -1), 0);
    EXPECT_EQ(0, std::memcmp(out, again, 32));

    std::vector<uint8_t> four_u;
    for (int i = 0; i < 4; ++i)
        four_u.insert(four_u.end(), u.begin() + 16, u.end());
    for (int half : {0, 2, -2}) {
        ASSERT_EQ(
            tvn_load_sha2_from_keymax(signed_matrix.data(), signed_matrix.size(), again, half), 0);
        EXPECT_EQ(tvn_hex(again, 32), tvn_hex(tvn_sha256(four_u.data(), four_u.size()))) << half;
    }

    // A signed key matrix at the start of a larger buffer (a decrypted
    // package) reads the same; a shorter buffer is no matrix.
    std::vector<uint8_t> package = signed_matrix;
    package.resize(65536, 0x11);
    ASSERT_EQ(tvn_load_sha2_from_keymax(package.data(), package.size(), again, 1), 0);
    EXPECT_EQ(0, std::memcmp(out, again, 32));
    // One byte less than the 2264 of a signed matrix is refused, and with the same code as a null
    // input or output.
    EXPECT_EQ(tvn_load_sha2_from_keymax(signed_matrix.data(), 2263, again, 1), 981);
    EXPECT_EQ(tvn_load_sha2_from_keymax(nullptr, 2264, again, 1), 981);
    EXPECT_EQ(tvn_load_sha2_from_keymax(signed_matrix.data(), 2264, nullptr, 1), 981);
}

TEST(KeyMatrix, HeaderTests) {
    std::vector<uint8_t> a = hash_record(test_keys().root_b);
    const std::vector<uint8_t> good = matrix_of({a, a, a, a});
    struct header_case {
        const char* name;
        size_t offset;
        size_t width;
        uint32_t value;
        int code;        // of the root key hash
        int header_code; // of the header test
    };
    // Each row changes one field of a good root matrix. The two codes differ where an entry's type
    // is wrong: the header test does not look at entries and still gives 0, while the digest
    // refuses with 1018. The total is accepted from 17 to 16384, and 0xFFFFFFFF must be taken as
    // unsigned, since as -1 it would give the code for a total that is too small.
    const header_case cases[] = {
        {"magic", 0, 1, 'K', 988, -1},
        {"version", 4, 1, 2, 993, -1},
        {"header_size", 6, 2, 17, 997, -1},
        {"total_16", 8, 4, 16, 1001, -1},
        {"total_0", 8, 4, 0, 1001, -1},
        {"total_16385", 8, 4, 16385, 1006, -1},
        {"total_max", 8, 4, 0xFFFFFFFFu, 1006, -1},
        {"count_3", 12, 1, 3, 1010, -1},
        {"count_200", 12, 1, 200, 1010, -1},
        {"entry_size", 13, 1, 47, 1014, -1},
        {"entry2_full_record", 16 + 2 * 48 + 9, 1, 1, 1018, 0},
        {"entry0_no_key", 16 + 9, 1, 0, 1018, 0},
        {"entry3_type_9", 16 + 3 * 48 + 9, 1, 9, 1018, 0},
        {"total_17", 8, 4, 17, 0, 0},
        {"total_208", 8, 4, 208, 0, 0},
        {"total_16384", 8, 4, 16384, 0, 0},
    };
    for (const header_case& c : cases) {
        std::vector<uint8_t> root = good;
        // Written little-endian over the field's width: 17 in two bytes is 11 00.
        for (size_t i = 0; i < c.width; ++i)
            root[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        // Only the root half is changed, and the selector 1 below reads that half.
        std::vector<uint8_t> s = signed_of(pair_of(root, good));
        uint8_t out[32];
        EXPECT_EQ(tvn_load_sha2_from_keymax(s.data(), s.size(), out, 1), c.code) << c.name;
        EXPECT_EQ(tvn_kv_verify_key_matrix(root.data(), root.size(), 1), c.header_code) << c.name;
    }
    // 15 bytes are one short of a header.
    EXPECT_EQ(tvn_kv_verify_key_matrix(good.data(), 15, 1), -1);
    EXPECT_EQ(tvn_kv_verify_key_matrix(nullptr, 208, 1), -1);
}

TEST(KeyMatrix, KeyMatchCheck) {
    const keys& k = test_keys();
    std::vector<uint8_t> a = hash_record(k.root_a), b = hash_record(k.root_b),
                         u = hash_record(k.user);
    // b is in the last entry only, so finding it shows that the search goes through all four.
    std::vector<uint8_t> m = matrix_of({a, a, a, b});
    EXPECT_EQ(tvn_key_match_check(m.data(), m.size(), entry_hash(a)), 0);
    EXPECT_EQ(tvn_key_match_check(m.data(), m.size(), entry_hash(b)), 0);
    EXPECT_EQ(tvn_key_match_check(m.data(), m.size(), entry_hash(u)), -1);

    m[12] = 0;
    EXPECT_EQ(tvn_key_match_check(m.data(), m.size(), entry_hash(a)), -1);
    m[12] = 3; // the entry count limits the search
    EXPECT_EQ(tvn_key_match_check(m.data(), m.size(), entry_hash(b)), -1);

    // A count above four matches nothing, neither the four entries nor where
    // a fifth entry would carry the hash.
    std::vector<uint8_t> pair = pair_of(matrix_of({a, a, a, a}), matrix_of({}));
    // The fifth entry would begin at 208, where the user matrix starts, and its hash would lie at
    // 224. The wanted hash is put there, so a search that trusted the count of 200 would find it.
    pair[12] = 200;
    std::memcpy(pair.data() + 16 + 4 * 48 + 16, entry_hash(u), 32);
    EXPECT_EQ(tvn_key_match_check(pair.data(), pair.size(), entry_hash(u)), -1);
    EXPECT_EQ(tvn_key_match_check(pair.data(), pair.size(), entry_hash(a)), -1);
    // 5 is the smallest count that is too large. The count of 4 after it finds the key again,
    // which shows that the count alone caused the refusals.
    pair[12] = 5;
    EXPECT_EQ(tvn_key_match_check(pair.data(), pair.size(), entry_hash(a)), -1);
    pair[12] = 4;
    EXPECT_EQ(tvn_key_match_check(pair.data(), pair.size(), entry_hash(a)), 0);
    // Entries past the buffer are not read either.
    std::vector<uint8_t> cut(m.begin(), m.begin() + 16 + 48 + 47);
    // The buffer has 111 bytes: the header, one whole entry and a second that lacks its last byte.
    // The count goes back to 4 because m was left at 3, so the buffer's length is now the limit.
    cut[12] = 4;
    EXPECT_EQ(tvn_key_match_check(cut.data(), cut.size(), entry_hash(a)), 0);
    EXPECT_EQ(tvn_key_match_check(cut.data(), cut.size(), entry_hash(b)), -1);
    EXPECT_EQ(tvn_key_match_check(nullptr, 208, entry_hash(a)), -1);
}

// Builds the matrices anew for each test and writes them as files in its own temporary directory,
// so a test may change its copies freely.
class KeyLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        const keys& k = test_keys();
        a = hash_record(k.root_a);
        b = hash_record(k.root_b);
        u = hash_record(k.user);
        // Here b is at 0, 1 and 3 and a only at 2; in the user half u begins at 1 and a is absent.
        // The repeated keys show that the lookup reports the first match.
        root = matrix_of({b, b, a, b});
        user = matrix_of({b, u, u, u});
        pair = pair_of(root, user);
        signed_matrix = signed_of(pair);
        tvn_write_bytes(dir.file("pair"), pair);
        tvn_write_bytes(dir.file("signed"), signed_matrix);
    }
    std::vector<uint8_t> a, b, u, root, user, pair, signed_matrix;
    tvn_temp_dir dir;
};

TEST_F(KeyLookup, FindsTheSignersIndexInEitherHalf) {
    const keys& k = test_keys();
    struct lookup_case {
        const std::string* key;
        int half;
        int code;
        int index;
    };
    // Each row gives a key, a half, the expected code and the expected index. 3454 means that the
    // key is good but not in that half, and selectors other than 0 and 1 go by their lowest bit.
    const lookup_case cases[] = {
        {&k.root_a, 1, 0, 2},       {&k.root_b, 1, 0, 0},       {&k.user, 1, 3454, -1},
        {&k.user, 0, 0, 1},         {&k.root_b, 0, 0, 0},       {&k.root_a, 0, 3454, -1},
        {&k.stranger, 1, 3454, -1}, {&k.stranger, 0, 3454, -1}, {&k.root_a, 3, 0, 2},
        {&k.user, 2, 0, 1},         {&k.root_a, -1, 0, 2},
    };
    for (const std::string& m : {dir.file("pair"), dir.file("signed")}) {
        for (const lookup_case& c : cases) {
            // Set again for each row so that an index found by the row before cannot pass for this
            // one's.
            int index = -1;
            EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), c.key->c_str(), c.half, &index), c.code)
                << m << " " << *c.key << " " << c.half;
            EXPECT_EQ(index, c.index) << m << " " << *c.key << " " << c.half;
            // The index pointer may be null, and the code must not change for it.
            EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), c.key->c_str(), c.half, nullptr), c.code);
        }
    }
    std::vector<uint8_t> key = tvn_read_bytes(k.user);
    int index = -1;
    // The form that takes bytes gives the same answers without any file. The user key is at 1 in
    // the user half and is not found in the root half of the signed form.
    EXPECT_EQ(
        tvn_sig_key_check_v3_bytes(pair.data(), pair.size(), key.data(), key.size(), 0, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(tvn_sig_key_check_v3_bytes(signed_matrix.data(), signed_matrix.size(), key.data(),
                                         key.size(), 1, &index),
              3454);
}

TEST_F(KeyLookup, Refusals) {
    const keys& k = test_keys();
    std::string junk = dir.file("junk");
    tvn_write_text(junk, "");
    std::string nex = k.root_a_nex;
    struct refusal_case {
        const char* name;
        std::vector<uint8_t> matrix; // empty: the matrix file is not written
        std::string key;
        int code;
    };
    std::vector<uint8_t> package = tvn_read_bytes(k.root_a);
    package.resize(6976);
    // A matrix file must be 416 bytes, a bare pair, or 2264, the signed form. The rows with 415
    // and 417 bytes sit on either side of the first. In the 6976-byte row the key could not be
    // loaded either, yet the size code comes out, so the size is judged first.
    const refusal_case cases[] = {
        {"size_415", std::vector<uint8_t>(pair.begin(), pair.end() - 1), k.root_a, 3393},
        {"size_417", pair_of(pair, {0}), k.root_a, 3393},
        {"size_208", root, k.root_a, 3393},
        {"size_6976", package, junk, 3393},
        {"size_0", {}, k.root_a, 3393},
        {"nex_listed", pair, nex, 3421},
        {"key_does_not_load", pair, junk, 3415},
    };
    for (const refusal_case& c : cases) {
        std::string m = dir.file(std::string("m_") + c.name);
        tvn_write_bytes(m, c.matrix);
        // 77 is no possible index, so finding it unchanged shows that a refusal does not write to
        // the result.
        int index = 77;
        EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), c.key.c_str(), 1, &index), c.code) << c.name;
        EXPECT_EQ(index, 77) << c.name;
        std::vector<uint8_t> key = tvn_read_bytes(c.key);
        EXPECT_EQ(tvn_sig_key_check_v3_bytes(c.matrix.data(), c.matrix.size(), key.data(),
                                             key.size(), 1, &index),
                  c.code)
            << c.name;
    }
    std::string p = dir.file("pair");
    std::string missing = dir.file("missing");
    // The code names the argument that failed: 3375 for a matrix path that is null or missing,
    // 3380 for such a key path. A directory given as the matrix has a code of its own, 3384.
    EXPECT_EQ(tvn_sig_key_check_v3(nullptr, k.root_a.c_str(), 1, nullptr), 3375);
    EXPECT_EQ(tvn_sig_key_check_v3(missing.c_str(), k.root_a.c_str(), 1, nullptr), 3375);
    EXPECT_EQ(tvn_sig_key_check_v3(p.c_str(), nullptr, 1, nullptr), 3380);
    EXPECT_EQ(tvn_sig_key_check_v3(p.c_str(), missing.c_str(), 1, nullptr), 3380);
    EXPECT_EQ(tvn_sig_key_check_v3(dir.path.c_str(), k.root_a.c_str(), 1, nullptr), 3384);
}

// A TXT key file passes the whole-key test but gives no key hash: not listed.
TEST_F(KeyLookup, TextKeyIsNotListed) {
    const keys& k = test_keys();
    std::vector<uint8_t> ned = tvn_read_bytes(k.root_a);
    const char* names[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
    std::string txt;
    for (int v = 0; v < 8; ++v) {
        const uint8_t* block = ned.data() + 552 * v;
        // The low two bytes of the word count are enough, as a 2048-bit value has 64 words.
        uint32_t words = block[544] | (block[545] << 8);
        std::vector<uint8_t> be(block, block + 4 * words);
        // Blocks are little-endian and the text form puts the highest digit first. The exponent is
        // stored as 01 00 01 00 and becomes the line "E = 00010001".
        std::reverse(be.begin(), be.end());
        std::string hex = tvn_hex(be);
        for (char& ch : hex)
            ch = static_cast<char>(toupper(ch));
        txt += std::string(names[v]) + " = " + hex + "\n";
    }
    std::string path = dir.file("key.txt");
    tvn_write_text(path, txt);
    // The same key in its NED form is found at index 2 of this matrix, so the refusal comes from
    // the file's form and not from the key.
    EXPECT_EQ(tvn_sig_key_check_v3(dir.file("pair").c_str(), path.c_str(), 1, nullptr), 3454);
}

// Whatever the count byte says, at most the four entries are compared.
TEST_F(KeyLookup, EntryCountIsBounded) {
    const keys& k = test_keys();
    std::vector<uint8_t> key = tvn_read_bytes(k.user);
    std::vector<uint8_t> p = pair_of(matrix_of({b, b, b, b}), matrix_of({}));
    std::memcpy(p.data() + 16 + 4 * 48 + 16, entry_hash(u), 32); // where a fifth entry would be
    p[12] = 200;
    EXPECT_EQ(tvn_sig_key_check_v3_bytes(p.data(), p.size(), key.data(), key.size(), 1, nullptr),
              3454);
    // A count of 0 hides even a key that is in all four entries, and a count of 1 is enough to
    // find it in the first.
    p[12] = 0;
    std::vector<uint8_t> b_key = tvn_read_bytes(k.root_b);
    EXPECT_EQ(
        tvn_sig_key_check_v3_bytes(p.data(), p.size(), b_key.data(), b_key.size(), 1, nullptr),
        3454);
    p[12] = 1;
    EXPECT_EQ(
        tvn_sig_key_check_v3_bytes(p.data(), p.size(), b_key.data(), b_key.size(), 1, nullptr), 0);
    // The user half of a 416-byte pair is its last 208 bytes: a count of 200
    // there has nothing behind it to read.
    std::vector<uint8_t> q = pair_of(matrix_of({}), matrix_of({b, b, b, u}));
    // The count byte of the user half. This lookup cuts a count that is too large down to four and
    // finds the key at 3, whereas tvn_key_match_check refuses such a matrix outright.
    q[208 + 12] = 200;
    int index = -1;
    EXPECT_EQ(tvn_sig_key_check_v3_bytes(q.data(), q.size(), key.data(), key.size(), 0, &index), 0);
    EXPECT_EQ(index, 3);
}

// The older lookup compares older key hashes: it finds keys only in a
// matrix of older hash records, never in one of current ones.
TEST_F(KeyLookup, OlderScheme) {
    const keys& k = test_keys();
    std::vector<uint8_t> oa = hash_record(k.root_a, true), ou = hash_record(k.user, true);
    std::vector<uint8_t> older_pair =
        pair_of(matrix_of({oa, oa, oa, oa}), matrix_of({ou, ou, ou, ou}));
    std::string op = dir.file("older_pair");
    tvn_write_bytes(op, older_pair);
    std::string cp = dir.file("pair");
    // The selector works as in the current lookup, but a key that is not listed gives 3353 here
    // and 3454 there.
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), k.root_a.c_str(), 1), 0);
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), k.user.c_str(), 0), 0);
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), k.user.c_str(), 1), 3353);
    EXPECT_EQ(tvn_sig_key_check(cp.c_str(), k.root_a.c_str(), 1), 3353);
    // The other direction: the current lookup does not find a key in a matrix of older records.
    EXPECT_EQ(tvn_sig_key_check_v3(op.c_str(), k.root_a.c_str(), 1, nullptr), 3454);

    std::string junk = dir.file("junk");
    tvn_write_text(junk, "");
    std::string missing = dir.file("missing");
    std::string small = dir.file("small");
    // A single matrix of 208 bytes is too small for this lookup too, which wants at least a pair.
    tvn_write_bytes(small, root);
    EXPECT_EQ(tvn_sig_key_check(missing.c_str(), k.root_a.c_str(), 1), 3279);
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), missing.c_str(), 1), 3284);
    EXPECT_EQ(tvn_sig_key_check(dir.path.c_str(), k.root_a.c_str(), 1), 3288);
    EXPECT_EQ(tvn_sig_key_check(small.c_str(), k.root_a.c_str(), 1), 3297);
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), junk.c_str(), 1), 3319);
    EXPECT_EQ(tvn_sig_key_check(op.c_str(), k.root_a_nex.c_str(), 1), 3325);
    std::vector<uint8_t> key = tvn_read_bytes(k.user);
    EXPECT_EQ(
        tvn_sig_key_check_bytes(older_pair.data(), older_pair.size(), key.data(), key.size(), 0),
        0);
}

} // namespace

namespace {

// The key files that rsagen writes: NED and NEX give one key hash, a matrix
// of it lists the NED file, the TXT file (a whole key, but no record) is not
// listed, and the NEX file is refused by the whole-key test.
TEST(KeyMatrix, FilesWrittenByRsagen) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--rsagen", "--keylen", "1024", "--exp", "3", "--ned", "k.ned",
                                "--nex", "k.nex", "--nxd", "k.nxd", "--txt", "k.txt"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> from_ned = hash_record(dir.file("k.ned"));
    std::vector<uint8_t> from_nex = hash_record(dir.file("k.nex"));
    // The full 48 bytes must agree, so the record does not show whether the whole key or only its
    // public half was read.
    EXPECT_EQ(from_ned, from_nex);

    std::vector<uint8_t> header(48), scratch(8192);
    tvn_key_record_header_init(header.data());
    // Success here does not mean that a record was made: the type byte stays 0 after a TXT key,
    // and callers have to look at it.
    EXPECT_EQ(tvn_create_key_from_file_x(0, dir.file("k.txt").c_str(), scratch.data(),
                                         scratch.size(), header.data(), 624),
              0);
    EXPECT_EQ(header[9], 0);

    std::vector<uint8_t> other = hash_record(test_keys().root_b);
    // The new key is only at index 1 of the root half, between entries of another key. The user
    // half has one record and three zero entries.
    tvn_write_bytes(dir.file("pair"),
                    pair_of(matrix_of({other, from_ned, other, other}), matrix_of({other})));
    std::string m = dir.file("pair");
    int index = -1;
    EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), dir.file("k.ned").c_str(), 1, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), dir.file("k.txt").c_str(), 1, nullptr), 3454);
    // The matrix lists this very key, as its NEX record equals the NED one, so 3421 shows that the
    // whole-key test comes before the search. The NXD file is turned down in the same way.
    EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), dir.file("k.nex").c_str(), 1, nullptr), 3421);
    EXPECT_EQ(tvn_sig_key_check_v3(m.c_str(), dir.file("k.nxd").c_str(), 1, nullptr), 3421);
}

} // namespace
