// Verifier keys made straight from the crypto library's numbers, so that the
// verifier is tested against constants that do not come from the tool's own
// key code. Header only: the benchmark uses it too.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <mbedtls/bignum.h>

#include "tool/common/bytes.h"
#include "tool/keys/key_record.h"

// N, E, R^2 mod N with R = 2^(32 * words), -N^-1 mod 2^32 and the word count
// (by default N's size in 32-bit words).
inline std::vector<uint8_t> tvn_test_verifier_key(const mbedtls_mpi& N, const mbedtls_mpi& E,
                                                  uint32_t words = 0) {
    if (words == 0)
        words = static_cast<uint32_t>((mbedtls_mpi_bitlen(&N) + 31) / 32);
    std::vector<uint8_t> key(tvn_verifier_key_size, 0);
    mbedtls_mpi rr, r32, inv;
    mbedtls_mpi_init(&rr);
    mbedtls_mpi_init(&r32);
    mbedtls_mpi_init(&inv);
    bool ok = mbedtls_mpi_write_binary_le(&N, key.data() + tvn_vkey_n_offset, 512) == 0 &&
              mbedtls_mpi_write_binary_le(&E, key.data() + tvn_vkey_e_offset, 4) == 0 &&
              mbedtls_mpi_lset(&rr, 1) == 0 && mbedtls_mpi_shift_l(&rr, 64 * words) == 0 &&
              mbedtls_mpi_mod_mpi(&rr, &rr, &N) == 0 &&
              mbedtls_mpi_write_binary_le(&rr, key.data() + tvn_vkey_rr_offset, 512) == 0 &&
              mbedtls_mpi_lset(&r32, 1) == 0 && mbedtls_mpi_shift_l(&r32, 32) == 0 &&
              mbedtls_mpi_inv_mod(&inv, &N, &r32) == 0 &&
              mbedtls_mpi_sub_mpi(&inv, &r32, &inv) == 0 &&
              mbedtls_mpi_write_binary_le(&inv, key.data() + tvn_vkey_n0inv_offset, 4) == 0;
    mbedtls_mpi_free(&rr);
    mbedtls_mpi_free(&r32);
    mbedtls_mpi_free(&inv);
    if (!ok)
        throw std::runtime_error("cannot build verifier key");
    put_u32_le(key.data() + tvn_vkey_words_offset, words);
    return key;
}
