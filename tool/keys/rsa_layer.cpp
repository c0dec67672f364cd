/*
 * Performs raw RSA operations and SHA-256 signing on mbedTLS contexts, after checking that a
 * context's length fits its modulus. To sign, a digest is encoded, run through the private
 * operation and then the public one, and the signature reaches the caller only if that gives the
 * encoding back. Two pieces of process-wide state steer this: the key-format flag, which picks the
 * N-and-D path, and a random generator seeded on first use for the other path. Initialising a
 * context clears the flag, so it has to be set afterwards.
 */
#include "tool/keys/rsa_layer.h"

#include "tool/common/secret.h"

#include <cstring>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/entropy.h>

// One flag for the whole process, not one per context: initialising a second context also clears
// it for a key already loaded in the first.
int g_nMX_RSA_keyFormat = 0;

void tvn_rsa_init(mbedtls_rsa_context* rsa) {
    mbedtls_rsa_init(rsa, MBEDTLS_RSA_PKCS_V15, 0);
    g_nMX_RSA_keyFormat = 0;
}

tvn_rsa_owner::tvn_rsa_owner() {
    tvn_rsa_init(&ctx);
}

tvn_rsa_owner::~tvn_rsa_owner() {
    mbedtls_rsa_free(&ctx);
}

namespace {

// The generator keeps a pointer to the entropy context once seeded, so both live in one object and
// the generator is freed first.
struct drbg_state {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool seeded = false;
    drbg_state() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~drbg_state() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

drbg_state& the_drbg() {
    static drbg_state state;
    return state;
}

// Frees the number on every return path; copying is deleted because two owners would free the same
// limbs.
struct mpi_owner {
    mbedtls_mpi v;
    mpi_owner() { mbedtls_mpi_init(&v); }
    ~mpi_owner() { mbedtls_mpi_free(&v); }
    mpi_owner(const mpi_owner&) = delete;
    mpi_owner& operator=(const mpi_owner&) = delete;
};

// A context whose length does not match its modulus would make the library
// read or write past the caller's buffers.
bool length_ok(const mbedtls_rsa_context* rsa) {
    // An unloaded context has length 0 and an empty N, which would match each other, hence the
    // separate test for a positive length.
    return rsa != nullptr && rsa->len > 0 && rsa->len == mbedtls_mpi_size(&rsa->N) &&
           rsa->len <= MBEDTLS_MPI_MAX_SIZE;
}

// The input, read big-endian, must lie below N: the library itself would
// wrap that refusal in a code of its own.
int input_below_n(const mbedtls_rsa_context* rsa, const uint8_t* in) {
    mpi_owner t;
    int rc = mbedtls_mpi_read_binary(&t.v, in, rsa->len);
    if (rc == 0 && mbedtls_mpi_cmp_mpi(&t.v, &rsa->N) >= 0)
        rc = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    return rc;
}

// in^D mod N, from N and D alone.
int private_from_n_and_d(mbedtls_rsa_context* rsa, const uint8_t* in, uint8_t* out) {
    mpi_owner t, r;
    int rc = mbedtls_mpi_read_binary(&t.v, in, rsa->len);
    // Modular exponentiation needs an odd modulus and a non-negative exponent; testing here gives
    // such keys the RSA error code.
    if (rc == 0 && (mbedtls_mpi_cmp_int(&rsa->D, 0) < 0 || mbedtls_mpi_get_bit(&rsa->N, 0) == 0))
        rc = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    if (rc == 0)
        rc = mbedtls_mpi_exp_mod(&r.v, &t.v, &rsa->D, &rsa->N, &rsa->RN);
    // Pads with leading zeros to the full length. The input was already copied into t, so `out`
    // may be the same buffer.
    if (rc == 0)
        rc = mbedtls_mpi_write_binary(&r.v, out, rsa->len);
    return rc;
}

// The DigestInfo prefix of SHA-256 in an EMSA-PKCS1-v1_5 encoding.
constexpr uint8_t k_sha256_digest_info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};
constexpr size_t k_digest_size = 32;
// 00 01, at least eight FF, 00.
constexpr size_t k_min_padding = 11;

// For len 256 the tail is 19 + 32 = 51 bytes: 202 bytes of FF from 2, the 00 at 204, the prefix at
// 205 and the digest at 224. The caller must ensure len is at least 62, or the FF count wraps.
void encode_pkcs1_sha256(const uint8_t* digest, uint8_t* em, size_t len) {
    size_t tail = sizeof k_sha256_digest_info + k_digest_size;
    em[0] = 0x00;
    em[1] = 0x01;
    memset(em + 2, 0xFF, len - tail - 3);
    em[len - tail - 1] = 0x00;
    memcpy(em + len - tail, k_sha256_digest_info, sizeof k_sha256_digest_info);
    memcpy(em + len - k_digest_size, digest, k_digest_size);
}

} // namespace

int tvn_rsa_drbg(mbedtls_ctr_drbg_context** out) {
    drbg_state& s = the_drbg();
    if (!s.seeded) {
        static const char k_personalisation[] = "rsa_genkey";
        int rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                       reinterpret_cast<const unsigned char*>(k_personalisation),
                                       sizeof k_personalisation - 1);
        if (rc != 0)
            return rc;
        // Set only after success, so a failed seeding is tried again on the next call.
        s.seeded = true;
    }
    *out = &s.drbg;
    return 0;
}

int tvn_rsa_private(mbedtls_rsa_context* rsa, const uint8_t* in, uint8_t* out) {
    if (!length_ok(rsa) || in == nullptr || out == nullptr)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    int rc = input_below_n(rsa, in);
    if (rc != 0)
        return rc;
    // This path needs neither the CRT values nor the generator, so it branches off before seeding.
    if (g_nMX_RSA_keyFormat == 1)
        return private_from_n_and_d(rsa, in, out);
    mbedtls_ctr_drbg_context* drbg = nullptr;
    rc = tvn_rsa_drbg(&drbg);
    if (rc != 0)
        return rc;
    // A separate result buffer keeps in-place calls safe and `out` untouched
    // on failure.
    tvn_secret_bytes result(rsa->len);
    rc = mbedtls_rsa_private(rsa, mbedtls_ctr_drbg_random, drbg, in, result.bytes.data());
    if (rc == 0)
        memcpy(out, result.bytes.data(), rsa->len);
    return rc;
}

int tvn_rsa_public(mbedtls_rsa_context* rsa, const uint8_t* in, uint8_t* out) {
    if (!length_ok(rsa) || in == nullptr || out == nullptr)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    // What the public operation recovers may be a secret (a protected block).
    tvn_secret_bytes result(rsa->len);
    int rc = mbedtls_rsa_public(rsa, in, result.bytes.data());
    if (rc == 0)
        memcpy(out, result.bytes.data(), rsa->len);
    return rc;
}

int tvn_rsa_sign_sha256(mbedtls_rsa_context* rsa, const uint8_t digest[32], uint8_t* sig) {
    if (!length_ok(rsa) || digest == nullptr || sig == nullptr)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    size_t len = rsa->len;
    // 11 + 19 + 32 = 62 bytes is the shortest modulus that leaves the eight FF bytes.
    if (len < k_min_padding + sizeof k_sha256_digest_info + k_digest_size)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    std::vector<uint8_t> em(len), signature(len), check(len);
    encode_pkcs1_sha256(digest, em.data(), len);
    int rc = tvn_rsa_private(rsa, em.data(), signature.data());
    // Undoing the signature with the public key catches a miscalculation or a private part that
    // does not belong to N and E.
    if (rc == 0)
        rc = tvn_rsa_public(rsa, signature.data(), check.data());
    if (rc == 0 && check != em)
        rc = MBEDTLS_ERR_RSA_VERIFY_FAILED;
    if (rc == 0)
        memcpy(sig, signature.data(), len);
    return rc;
}
