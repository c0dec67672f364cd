// The tool's thin layer over the crypto library's RSA: every context is
// initialised here, and every raw private operation follows the key-format
// rule (N and D alone for keys read from the block forms).
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>

// 1 while the key last brought in came from a block key file (or a key
// package), else 0. Every context initialisation clears it.
extern int g_nMX_RSA_keyFormat;

// mbedtls_rsa_init with PKCS#1 v1.5 padding and no hash identifier; clears
// the key-format flag.
void tvn_rsa_init(mbedtls_rsa_context* rsa);

// Owns one initialised context; frees (and so wipes) it when the scope ends.
struct tvn_rsa_owner {
    mbedtls_rsa_context ctx;
    tvn_rsa_owner();
    ~tvn_rsa_owner();
    tvn_rsa_owner(const tvn_rsa_owner&) = delete;
    tvn_rsa_owner& operator=(const tvn_rsa_owner&) = delete;
};

// Raw private operation over rsa->len bytes, big-endian; `in` and `out` may
// be the same buffer. The input must lie below N, else
// MBEDTLS_ERR_RSA_BAD_INPUT_DATA and `out` is left as it was. With the
// key-format flag set the result is in^D mod N from N and D alone;
// otherwise the library's blinded CRT form.
int tvn_rsa_private(mbedtls_rsa_context* rsa, const uint8_t* in, uint8_t* out);

// Raw public operation over rsa->len bytes: in^E mod N.
int tvn_rsa_public(mbedtls_rsa_context* rsa, const uint8_t* in, uint8_t* out);

// PKCS#1 v1.5 signature of a SHA-256 digest into rsa->len bytes at `sig`,
// made with the raw private operation and checked with the public key
// before it is given out. 0, or non-zero when it cannot be made or does
// not verify (then `sig` holds no signature).
int tvn_rsa_sign_sha256(mbedtls_rsa_context* rsa, const uint8_t digest[32], uint8_t* sig);

// The one CTR-DRBG of the process, seeded from the entropy pool with the
// personalisation "rsa_genkey" on first use. 0, or the library's code.
int tvn_rsa_drbg(mbedtls_ctr_drbg_context** out);
