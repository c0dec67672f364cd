// Minimal RSA verifier: the raw public operation and the PKCS#1 v1.5
// SHA-256 signature check on a 1036-byte verifier key, in 32-bit Montgomery
// arithmetic. No heap, no crypto library; the key is read where it lies.
#pragma once

#include <cstdint>

// Returns 1 when `signature` (4n bytes, big-endian) is a valid PKCS#1 v1.5
// signature of the 32-byte SHA-256 `digest` under `key`, else 0. Keys of
// 32, 64 or 128 words only. `workspace` holds at least 3n words.
int rsa_verify(const uint8_t* key, const uint8_t* signature, const uint8_t* digest,
               uint32_t* workspace);

// block := block^E mod N in place, `block` being 4n bytes big-endian and
// `workspace` at least 3n words. A key that cannot be used (word count
// outside 1..128, N zero or even, E below 3) leaves the block unchanged.
void mod_pow_F4(const uint8_t* key, uint8_t* block, uint32_t* workspace);
