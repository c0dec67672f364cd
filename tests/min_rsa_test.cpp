// The minimal verifier against the crypto library: signatures it makes,
// raw private operations it undoes, public vectors, and the keys and
// signatures that must be refused.
#include "min_rsa/min_rsa.h"
#include "tests/key_fixtures.h"
#include "tests/test_util.h"
#include "tests/verifier_key.h"
#include "tool/common/bytes.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace {

constexpr uint8_t k_sha256_tail[20] = {0x00, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                       0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

int test_rng(void*, unsigned char* out, size_t n) {
    return tvn_random_bytes(out, n) == 0 ? 0 : -1;
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(tvn_random_bytes(v.data(), n), 0);
    return v;
}

struct mpi_owner {
    mbedtls_mpi v;
    mpi_owner() { mbedtls_mpi_init(&v); }
    ~mpi_owner() { mbedtls_mpi_free(&v); }
    mpi_owner(const mpi_owner&) = delete;
    mpi_owner& operator=(const mpi_owner&) = delete;
};

// A fixture key loaded into the crypto library, with its verifier key.
struct test_key {
    mbedtls_pk_context pk;
    std::vector<uint8_t> verifier;
    size_t size = 0; // bytes of N
    test_key() { mbedtls_pk_init(&pk); }
    ~test_key() { mbedtls_pk_free(&pk); }
    test_key(const test_key&) = delete;
    test_key& operator=(const test_key&) = delete;
    mbedtls_rsa_context* rsa() { return mbedtls_pk_rsa(pk); }
};

void load_key(test_key& key, uint32_t bits, uint32_t exponent) {
    const tvn_fixture_key& f = tvn_fixture_rsa_key(bits, exponent);
    ASSERT_EQ(mbedtls_pk_parse_keyfile(&key.pk, f.priv_pem.c_str(), nullptr), 0);
    ASSERT_EQ(mbedtls_pk_get_type(&key.pk), MBEDTLS_PK_RSA);
    key.size = mbedtls_rsa_get_len(key.rsa());
    ASSERT_EQ(key.size * 8, bits);
    key.verifier = tvn_test_verifier_key(key.rsa()->N, key.rsa()->E);
}

std::vector<uint8_t> sign(test_key& key, const uint8_t* digest) {
    std::vector<uint8_t> sig(key.size);
    EXPECT_EQ(mbedtls_rsa_pkcs1_sign(key.rsa(), test_rng, nullptr, MBEDTLS_RSA_PRIVATE,
                                     MBEDTLS_MD_SHA256, 32, digest, sig.data()),
              0);
    return sig;
}

// The raw private operation; the block must lie below N.
std::vector<uint8_t> raw_private(test_key& key, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> out(key.size);
    EXPECT_EQ(mbedtls_rsa_private(key.rsa(), test_rng, nullptr, block.data(), out.data()), 0);
    return out;
}

// EMSA-PKCS1-v1_5 with SHA-256, written out here independently.
std::vector<uint8_t> encode_em(size_t size, const uint8_t* digest) {
    std::vector<uint8_t> em(size, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    std::memcpy(em.data() + size - 52, k_sha256_tail, sizeof k_sha256_tail);
    std::memcpy(em.data() + size - 32, digest, 32);
    return em;
}

int verify(const std::vector<uint8_t>& key, const std::vector<uint8_t>& sig,
           const std::vector<uint8_t>& digest) {
    uint32_t words = get_u32_le(key.data() + tvn_vkey_words_offset);
    std::vector<uint32_t> workspace(3 * static_cast<size_t>(words));
    return rsa_verify(key.data(), sig.data(), digest.data(), workspace.data());
}

std::vector<uint8_t> pow_block(const std::vector<uint8_t>& key, std::vector<uint8_t> block) {
    std::vector<uint32_t> workspace(block.size() / 4 * 3);
    mod_pow_F4(key.data(), block.data(), workspace.data());
    return block;
}

// block^E mod N by the crypto library, the block taken modulo N first.
std::vector<uint8_t> library_pow(test_key& key, const std::vector<uint8_t>& block) {
    mpi_owner x, r;
    EXPECT_EQ(mbedtls_mpi_read_binary(&x.v, block.data(), block.size()), 0);
    EXPECT_EQ(mbedtls_mpi_mod_mpi(&x.v, &x.v, &key.rsa()->N), 0);
    EXPECT_EQ(mbedtls_mpi_exp_mod(&r.v, &x.v, &key.rsa()->E, &key.rsa()->N, nullptr), 0);
    std::vector<uint8_t> out(block.size());
    EXPECT_EQ(mbedtls_mpi_write_binary(&r.v, out.data(), out.size()), 0);
    return out;
}

std::vector<uint8_t> modulus_bytes(test_key& key) {
    std::vector<uint8_t> n(key.size);
    EXPECT_EQ(mbedtls_mpi_write_binary(&key.rsa()->N, n.data(), n.size()), 0);
    return n;
}

// a + b over big-endian byte strings of one length; false on overflow.
bool add_be(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    unsigned carry = 0;
    for (size_t i = a.size(); i-- > 0;) {
        unsigned t = a[i] + b[i] + carry;
        a[i] = static_cast<uint8_t>(t);
        carry = t >> 8;
    }
    return carry == 0;
}

struct key_case {
    uint32_t bits;
    uint32_t exponent;
};

std::string key_case_name(const testing::TestParamInfo<key_case>& info) {
    char name[64];
    snprintf(name, sizeof name, "Bits%u_E%X", info.param.bits, info.param.exponent);
    return name;
}

class MinRsaKeys : public testing::TestWithParam<key_case> {};

// Signatures of the crypto library verify, with the key, signature and
// digest at odd addresses and a workspace of exactly 3n words.
TEST_P(MinRsaKeys, LibrarySignaturesVerify) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, GetParam().bits, GetParam().exponent));
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> digest = random_bytes(32);
        std::vector<uint8_t> sig = sign(key, digest.data());
        EXPECT_EQ(verify(key.verifier, sig, digest), 1);

        std::vector<uint8_t> key_buf(tvn_verifier_key_size + 3), sig_buf(sig.size() + 1),
            digest_buf(33);
        std::memcpy(key_buf.data() + 3, key.verifier.data(), tvn_verifier_key_size);
        std::memcpy(sig_buf.data() + 1, sig.data(), sig.size());
        std::memcpy(digest_buf.data() + 1, digest.data(), 32);
        std::vector<uint32_t> workspace(3 * key.size / 4);
        EXPECT_EQ(rsa_verify(key_buf.data() + 3, sig_buf.data() + 1, digest_buf.data() + 1,
                             workspace.data()),
                  1);
        EXPECT_TRUE(std::equal(sig.begin(), sig.end(), sig_buf.begin() + 1));

        // The library's encoding is the one written out here.
        std::vector<uint8_t> em(key.size);
        ASSERT_EQ(mbedtls_rsa_public(key.rsa(), sig.data(), em.data()), 0);
        EXPECT_EQ(em, encode_em(key.size, digest.data()));

        std::vector<uint8_t> other = digest;
        other[round * 7] ^= 0x40;
        EXPECT_EQ(verify(key.verifier, sig, other), 0);
    }
}

// The public operation undoes the raw private one and the other way round,
// and always gives the reduced value.
TEST_P(MinRsaKeys, PublicOperationInvertsPrivate) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, GetParam().bits, GetParam().exponent));
    for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> block = random_bytes(key.size);
        block[0] = 0; // below N
        EXPECT_EQ(pow_block(key.verifier, raw_private(key, block)), block);
        std::vector<uint8_t> pub = pow_block(key.verifier, block);
        EXPECT_EQ(pub, library_pow(key, block));
        EXPECT_EQ(raw_private(key, pub), block);
    }
}

// The tool's own signing, on a key read from its block key file, and its
// raw private operation undone by the public one.
TEST_P(MinRsaKeys, ToolSignaturesVerify) {
    const tvn_fixture_key& f = tvn_fixture_rsa_key(GetParam().bits, GetParam().exponent);
    tvn_rsa_owner rsa;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&rsa.ctx, f.ned.c_str()), 0);
    size_t size = mbedtls_rsa_get_len(&rsa.ctx);
    ASSERT_EQ(size * 8, GetParam().bits);
    std::vector<uint8_t> verifier = tvn_test_verifier_key(rsa.ctx.N, rsa.ctx.E);
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> digest = random_bytes(32);
        std::vector<uint8_t> sig(size);
        ASSERT_EQ(tvn_rsa_sign_sha256(&rsa.ctx, digest.data(), sig.data()), 0);
        EXPECT_EQ(verify(verifier, sig, digest), 1);
        digest[31 - round] ^= 0x01;
        EXPECT_EQ(verify(verifier, sig, digest), 0);

        std::vector<uint8_t> block = random_bytes(size);
        block[0] = 0;
        std::vector<uint8_t> raw(size);
        ASSERT_EQ(tvn_rsa_private(&rsa.ctx, block.data(), raw.data()), 0);
        EXPECT_EQ(pow_block(verifier, raw), block);
    }
}

// The verifier key inside the tool's own key record is the one computed
// here, and is read where it lies: at the data offset the record names,
// inside a container, at an odd address too.
TEST_P(MinRsaKeys, ToolKeyRecordVerifies) {
    const tvn_fixture_key& f = tvn_fixture_rsa_key(GetParam().bits, GetParam().exponent);
    tvn_rsa_owner rsa;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&rsa.ctx, f.ned.c_str()), 0);
    size_t size = mbedtls_rsa_get_len(&rsa.ctx);
    std::vector<uint8_t> digest = random_bytes(32);
    std::vector<uint8_t> sig(size);
    ASSERT_EQ(tvn_rsa_sign_sha256(&rsa.ctx, digest.data(), sig.data()), 0);

    for (uint16_t base : {uint16_t{624}, uint16_t{49}}) {
        std::vector<uint8_t> container = tvn_pattern(base + 4096, base);
        uint8_t* header = container.data() + base - tvn_key_record_header_size;
        tvn_key_record_header_init(header);
        int blob_length = tvn_create_key_from_file_x(0, f.nex.c_str(), container.data() + base,
                                                     4096, header, base);
        ASSERT_EQ(blob_length, static_cast<int>(tvn_key_blob_size));
        uint16_t data_offset = get_u16_le(header + tvn_key_rec_data_offset);
        ASSERT_EQ(data_offset, base + 40);
        const uint8_t* verifier = container.data() + data_offset;
        EXPECT_TRUE(std::equal(verifier, verifier + tvn_verifier_key_size,
                               tvn_test_verifier_key(rsa.ctx.N, rsa.ctx.E).begin()));
        std::vector<uint32_t> workspace(3 * size / 4);
        EXPECT_EQ(rsa_verify(verifier, sig.data(), digest.data(), workspace.data()), 1);
        digest[0] ^= 0x80;
        EXPECT_EQ(rsa_verify(verifier, sig.data(), digest.data(), workspace.data()), 0);
        digest[0] ^= 0x80;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MinRsaKeys,
                         testing::Values(key_case{1024, 3}, key_case{1024, 0x10001},
                                         key_case{1024, 0x1374B}, key_case{2048, 3},
                                         key_case{2048, 0x10001}, key_case{2048, 0x1374B},
                                         key_case{4096, 3}, key_case{4096, 0x10001},
                                         key_case{4096, 0x1374B}),
                         key_case_name);

class MinRsaTamper : public testing::TestWithParam<key_case> {};

// Any changed byte of the encoded block (padding, DigestInfo with its
// leading zero, digest) makes the signature fail. Every byte is changed for
// the smaller keys; for 4096 bits all bytes but a sample of the padding.
TEST_P(MinRsaTamper, ChangedBlockBytesFail) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, GetParam().bits, GetParam().exponent));
    std::vector<uint8_t> digest = random_bytes(32);
    std::vector<uint8_t> em = encode_em(key.size, digest.data());
    ASSERT_EQ(verify(key.verifier, raw_private(key, em), digest), 1);
    const size_t padding_end = key.size - 52;
    int tried = 0;
    for (size_t i = 0; i < key.size; ++i) {
        if (key.size == 512 && i > 1 && i < padding_end - 1 && i % 16 != 0)
            continue;
        // 0xFF would lift the first byte above N.
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
            if (i == 0 && mask == 0xFF)
                continue;
            if (key.size == 512 && mask == 0xFF)
                continue;
            std::vector<uint8_t> bad = em;
            bad[i] ^= mask;
            EXPECT_EQ(verify(key.verifier, raw_private(key, bad), digest), 0)
                << "byte " << i << " mask " << int(mask);
            ++tried;
        }
    }
    EXPECT_GE(tried, 80);
}

// Encryption padding (block type 2) is not a signature.
TEST_P(MinRsaTamper, BlockTypeTwoFails) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, GetParam().bits, GetParam().exponent));
    std::vector<uint8_t> digest = random_bytes(32);
    std::vector<uint8_t> em = encode_em(key.size, digest.data());
    em[1] = 0x02;
    EXPECT_EQ(verify(key.verifier, raw_private(key, em), digest), 0);
    // Random non-zero padding, as encryption writes it.
    std::vector<uint8_t> pad = random_bytes(key.size - 55);
    for (size_t i = 0; i < pad.size(); ++i)
        em[2 + i] = pad[i] == 0 ? 1 : pad[i];
    em[key.size - 53] = 0x00;
    EXPECT_EQ(verify(key.verifier, raw_private(key, em), digest), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MinRsaTamper,
                         testing::Values(key_case{1024, 0x10001}, key_case{2048, 3},
                                         key_case{4096, 0x10001}),
                         key_case_name);

// Blocks from the whole 4n-byte range, N itself and the largest block
// included: the result is the library's reduced value every time.
TEST(MinRsa, PublicOperationAlwaysReduces) {
    for (key_case c : {key_case{1024, 3}, key_case{2048, 0x10001}}) {
        test_key key;
        ASSERT_NO_FATAL_FAILURE(load_key(key, c.bits, c.exponent));
        std::vector<uint8_t> n = modulus_bytes(key);
        std::vector<std::vector<uint8_t>> blocks;
        blocks.push_back(n);                                    // N: result 0
        blocks.push_back(std::vector<uint8_t>(key.size, 0xFF)); // 2^(32n) - 1
        blocks.push_back(std::vector<uint8_t>(key.size, 0x00));
        std::vector<uint8_t> one(key.size, 0);
        one.back() = 1;
        blocks.push_back(one);
        std::vector<uint8_t> n_plus_one = n;
        if (add_be(n_plus_one, one))
            blocks.push_back(n_plus_one);
        std::vector<uint8_t> n_minus_one = n;
        n_minus_one.back() ^= 1; // N is odd
        blocks.push_back(n_minus_one);
        for (int i = 0; i < 200; ++i)
            blocks.push_back(random_bytes(key.size));
        for (const auto& block : blocks)
            ASSERT_EQ(pow_block(key.verifier, block), library_pow(key, block))
                << c.bits << " " << tvn_hex(block);
        EXPECT_EQ(pow_block(key.verifier, n), std::vector<uint8_t>(key.size, 0));
    }
}

// Constants that do not belong to N (a damaged or hostile key) give wrong
// numbers but no hang and still a value below N, down to a tiny N.
TEST(MinRsa, WrongConstantsStillEndBelowModulus) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, 2048, 0x10001));
    std::vector<uint8_t> tiny(tvn_verifier_key_size, 0);
    tiny[tvn_vkey_n_offset] = 3;
    put_u32_le(tiny.data() + tvn_vkey_e_offset, 0x10001);
    put_u32_le(tiny.data() + tvn_vkey_words_offset, 128);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bad = round % 2 == 0 ? key.verifier : tiny;
        std::vector<uint8_t> noise = random_bytes(516);
        std::memcpy(bad.data() + tvn_vkey_rr_offset, noise.data(), 512);
        std::memcpy(bad.data() + tvn_vkey_n0inv_offset, noise.data() + 512, 4);
        uint32_t words = get_u32_le(bad.data() + tvn_vkey_words_offset);
        std::vector<uint8_t> n(4 * words);
        for (uint32_t i = 0; i < words; ++i)
            put_u32_be(n.data() + 4 * (words - 1 - i), get_u32_le(bad.data() + 4 * i));
        std::vector<uint8_t> out = pow_block(bad, random_bytes(4 * words));
        EXPECT_TRUE(std::lexicographical_compare(out.begin(), out.end(), n.begin(), n.end()))
            << round;
    }
}

// The verifier key helper agrees with an independent computation.
TEST(MinRsa, VerifierKeyConstantsMatchPython) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, 2048, 0x10001));
    std::vector<uint8_t> n = modulus_bytes(key);
    tvn_temp_dir dir;
    std::string script = "import sys\n"
                         "N = int(sys.argv[1], 16)\n"
                         "w = (N.bit_length() + 31) // 32\n"
                         "print(format(pow(2, 64 * w, N), 'x'))\n"
                         "print(format((-pow(N, -1, 2**32)) % 2**32, 'x'))\n";
    tvn_write_text(dir.file("rr.py"), script);
    tvn_run_result r = tvn_shell("python3 rr.py " + tvn_hex(n), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<uint8_t> rr_be(key.verifier.begin() + tvn_vkey_rr_offset,
                               key.verifier.begin() + tvn_vkey_rr_offset + 256);
    std::reverse(rr_be.begin(), rr_be.end());
    std::string rr_hex = tvn_hex(rr_be);
    rr_hex.erase(0, rr_hex.find_first_not_of('0'));
    char n0inv[16];
    snprintf(n0inv, sizeof n0inv, "%x", get_u32_le(key.verifier.data() + tvn_vkey_n0inv_offset));
    EXPECT_EQ(r.out, rr_hex + "\n" + n0inv + "\n");
    EXPECT_EQ(get_u32_le(key.verifier.data() + tvn_vkey_words_offset), 64u);
    EXPECT_EQ(get_u32_le(key.verifier.data() + tvn_vkey_e_offset), 0x10001u);
    for (size_t i = 256; i < 512; ++i) {
        ASSERT_EQ(key.verifier[tvn_vkey_n_offset + i], 0) << i;
        ASSERT_EQ(key.verifier[tvn_vkey_rr_offset + i], 0) << i;
    }
}

// A key the verifier cannot use, with a signature that a verifier looking
// only at the block would take: it is the valid encoded block itself, so a
// public operation left undone would pass.
struct refusal_case {
    const char* name;
    size_t offset;
    uint32_t value;
};

TEST(MinRsa, UnusableKeysAreRefused) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, 2048, 0x10001));
    std::vector<uint8_t> digest = random_bytes(32);
    std::vector<uint8_t> em = encode_em(key.size, digest.data());
    std::vector<uint8_t> sig = raw_private(key, em);
    ASSERT_EQ(verify(key.verifier, sig, digest), 1);

    const refusal_case cases[] = {
        {"E = 1", tvn_vkey_e_offset, 1},
        {"E = 0", tvn_vkey_e_offset, 0},
        {"E = 2", tvn_vkey_e_offset, 2},
        {"E negative", tvn_vkey_e_offset, 0xFFFFFFFF},
        {"E = 2^31 + 1", tvn_vkey_e_offset, 0x80000001},
        {"N even", tvn_vkey_n_offset, 0},
    };
    for (const refusal_case& c : cases) {
        std::vector<uint8_t> bad = key.verifier;
        if (c.offset == tvn_vkey_n_offset)
            bad[tvn_vkey_n_offset] &= 0xFE;
        else
            put_u32_le(bad.data() + c.offset, c.value);
        EXPECT_EQ(verify(bad, em, digest), 0) << c.name;
        EXPECT_EQ(verify(bad, sig, digest), 0) << c.name;
        EXPECT_EQ(pow_block(bad, em), em) << c.name;
        EXPECT_EQ(pow_block(bad, sig), sig) << c.name;
    }
    std::vector<uint8_t> zero_n = key.verifier;
    std::fill(zero_n.begin() + tvn_vkey_n_offset, zero_n.begin() + tvn_vkey_n_offset + 512, 0);
    EXPECT_EQ(verify(zero_n, em, digest), 0);
    EXPECT_EQ(pow_block(zero_n, em), em);
}

// Word counts other than 32, 64 and 128 give 0 before anything else is
// read: the buffers are sized for the real key, so a read past them would
// stop the sanitizer build.
TEST(MinRsa, WordCountsAreCheckedFirst) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, 1024, 0x10001));
    std::vector<uint8_t> digest = random_bytes(32);
    std::vector<uint8_t> sig = sign(key, digest.data());
    ASSERT_EQ(verify(key.verifier, sig, digest), 1);
    // Counts whose bit count 32n wraps round to 1024, 2048 or 4096 included.
    for (uint32_t words : {0u, 1u, 31u, 33u, 96u, 129u, 256u, 0x08000020u, 0x08000040u, 0x08000080u,
                           0x40000020u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> bad = key.verifier;
        put_u32_le(bad.data() + tvn_vkey_words_offset, words);
        std::vector<uint32_t> workspace(3 * 32);
        EXPECT_EQ(rsa_verify(bad.data(), sig.data(), digest.data(), workspace.data()), 0) << words;
        if (words == 0 || words > 128) {
            std::vector<uint8_t> block = sig;
            mod_pow_F4(bad.data(), block.data(), workspace.data());
            EXPECT_EQ(block, sig) << words;
        }
    }
}

// A signature value must lie below N: s + N gives the same block under the
// public operation, but is not the signature.
TEST(MinRsa, SignatureNotBelowModulusIsRefused) {
    test_key key;
    ASSERT_NO_FATAL_FAILURE(load_key(key, 2048, 0x10001));
    std::vector<uint8_t> n = modulus_bytes(key);
    int shifted = 0;
    for (int round = 0; round < 64 && shifted < 3; ++round) {
        std::vector<uint8_t> digest = random_bytes(32);
        std::vector<uint8_t> sig = sign(key, digest.data());
        ASSERT_EQ(verify(key.verifier, sig, digest), 1);
        std::vector<uint8_t> big = sig;
        if (!add_be(big, n))
            continue;
        ++shifted;
        EXPECT_EQ(pow_block(key.verifier, big), pow_block(key.verifier, sig));
        EXPECT_EQ(verify(key.verifier, big, digest), 0);
    }
    EXPECT_GT(shifted, 0) << "no signature left room for s + N";
    std::vector<uint8_t> digest(32, 0);
    EXPECT_EQ(verify(key.verifier, n, digest), 0);
    EXPECT_EQ(verify(key.verifier, std::vector<uint8_t>(key.size, 0xFF), digest), 0);
}

// Public vectors.

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The string fields of a JSON document in document order, as (name, value)
// pairs; enough for the vector files, whose values of interest are strings.
std::vector<std::pair<std::string, std::string>> json_string_fields(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto read_string = [&](size_t& i) {
        std::string s;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            s += text[i];
        }
        ++i;
        return s;
    };
    auto skip_space = [&](size_t& i) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::string name = read_string(i);
        skip_space(i);
        if (i >= text.size() || text[i] != ':')
            continue; // a string value inside an array
        ++i;
        skip_space(i);
        if (i < text.size() && text[i] == '"')
            fields.emplace_back(name, read_string(i));
    }
    return fields;
}

struct vector_counts {
    int total = 0;
    int labelled_valid = 0;
    int verified = 0;
    int refused = 0;
    int wrong_length = 0;
};

// Runs every case of one vector file; `refuse_all` for a key size the
// verifier does not take.
void run_vector_file(const std::string& name, bool refuse_all, vector_counts& counts) {
    std::string path = tvn_testdata_dir() + "/wycheproof/" + name;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t declared = text.find("\"numberOfTests\"");
    ASSERT_NE(declared, std::string::npos);
    int number_of_tests = std::stoi(text.substr(text.find(':', declared) + 1));

    mpi_owner n, e;
    std::vector<uint8_t> key, msg, sig;
    for (const auto& [field, value] : json_string_fields(text)) {
        if (field == "modulus" || field == "publicExponent") {
            ASSERT_EQ(mbedtls_mpi_read_string(field == "modulus" ? &n.v : &e.v, 16, value.c_str()),
                      0);
            if (field == "publicExponent")
                key = tvn_test_verifier_key(n.v, e.v);
        } else if (field == "msg") {
            msg = from_hex(value);
        } else if (field == "sig") {
            sig = from_hex(value);
        } else if (field == "result") {
            ASSERT_FALSE(key.empty());
            ++counts.total;
            uint32_t words = get_u32_le(key.data() + tvn_vkey_words_offset);
            std::vector<uint8_t> digest = tvn_sha256(msg.data(), msg.size());
            // The verifier takes exactly 4n bytes: its callers refuse any
            // other length, so the harness does too.
            int result = 0;
            if (sig.size() == 4 * static_cast<size_t>(words))
                result = verify(key, sig, digest);
            else
                ++counts.wrong_length;
            bool want = value == "valid" && !refuse_all;
            EXPECT_EQ(result, want ? 1 : 0) << name << " case " << counts.total << " " << value;
            counts.labelled_valid += value == "valid";
            counts.verified += result;
            counts.refused += result == 0;
        }
    }
    EXPECT_EQ(counts.total, number_of_tests) << name;
}

struct vector_file {
    const char* name;
    bool refuse_all;
};

class MinRsaVectors : public testing::TestWithParam<vector_file> {};

TEST_P(MinRsaVectors, AllCases) {
    if (!tvn_file_exists(tvn_testdata_dir() + "/wycheproof"))
        GTEST_SKIP() << "public vectors not found in " << tvn_testdata_dir() << "/wycheproof";
    vector_counts counts;
    ASSERT_NO_FATAL_FAILURE(run_vector_file(GetParam().name, GetParam().refuse_all, counts));
    printf("%s: %d cases (%d labelled valid): %d verified, %d refused (%d of wrong length)\n",
           GetParam().name, counts.total, counts.labelled_valid, counts.verified, counts.refused,
           counts.wrong_length);
    EXPECT_EQ(counts.verified, GetParam().refuse_all ? 0 : counts.labelled_valid);
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, MinRsaVectors,
                         testing::Values(vector_file{"rsa_signature_2048_sha256_test.json", false},
                                         vector_file{"rsa_signature_3072_sha256_test.json", true},
                                         vector_file{"rsa_signature_4096_sha256_test.json", false}),
                         [](const testing::TestParamInfo<vector_file>& info) {
                             std::string n = info.param.name;
                             return "Bits" + n.substr(14, 4);
                         });

} // namespace
