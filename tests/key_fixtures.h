// RSA test keys, generated once per build tree by the crypto library and
// written in the block key file form by this independent writer, so that
// tests do not pay for key generation (4096 bits is slow) again and again.
#pragma once

#include <cstdint>
#include <string>

struct tvn_fixture_key {
    uint32_t bits = 0;
    uint32_t exponent = 0;
    std::string ned;      // whole key, 4680-byte block file
    std::string nex;      // public key, 4680-byte block file (private blocks are filler)
    std::string pub_pem;  // SubjectPublicKeyInfo PEM, for openssl
    std::string priv_pem; // PKCS#1 private key PEM (standard DER), for openssl
};

// Key number `id` of the given size and exponent. The files live in a cache
// directory of the build tree and must not be modified by tests (copy them).
const tvn_fixture_key& tvn_fixture_rsa_key(uint32_t bits, uint32_t exponent, int id = 0);
