// Verifier keys made straight from the crypto library's numbers, so that the
// verifier is tested against constants that do not come from the tool's own
// key code. Header only: the benchmark uses it too.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <mbedtls/bignum.h>

// Field offsets of the 1036-byte verifier key.
constexpr size_t tvn_vk_n = 0;
constexpr size_t tvn_vk_e = 512;
constexpr size_t tvn_vk_rr = 516;
constexpr size_t tvn_vk_n0inv = 1028;
constexpr size_t tvn_vk_words = 1032;
constexpr size_t tvn_vk_size = 1036;

inline void tvn_vk_put_u32(std::vector<uint8_t>& key, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        key.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t tvn_vk_get_u32(const std::vector<uint8_t>& key, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(key.at(offset + i)) << (8 * i);
    return v;
}

// N, E, R^2 mod N with R = 2^(32 * words), -N^-1 mod 2^32 and the word count
// (by default N's size in 32-bit words).
inline std::vector<uint8_t> tvn_test_verifier_key(const mbedtls_mpi& N, const mbedtls_mpi& E,
                                                  uint32_t words = 0) {
    if (words == 0)
        words = static_cast<uint32_t>((mbedtls_mpi_bitlen(&N) + 31) / 32);
    std::vector<uint8_t> key(tvn_vk_size, 0);
    mbedtls_mpi rr, r32, inv;
    mbedtls_mpi_init(&rr);
    mbedtls_mpi_init(&r32);
    mbedtls_mpi_init(&inv);
    bool ok = mbedtls_mpi_write_binary_le(&N, key.data() + tvn_vk_n, 512) == 0 &&
              mbedtls_mpi_write_binary_le(&E, key.data() + tvn_vk_e, 4) == 0 &&
              mbedtls_mpi_lset(&rr, 1) == 0 && mbedtls_mpi_shift_l(&rr, 64 * words) == 0 &&
              mbedtls_mpi_mod_mpi(&rr, &rr, &N) == 0 &&
              mbedtls_mpi_write_binary_le(&rr, key.data() + tvn_vk_rr, 512) == 0 &&
              mbedtls_mpi_lset(&r32, 1) == 0 && mbedtls_mpi_shift_l(&r32, 32) == 0 &&
              mbedtls_mpi_inv_mod(&inv, &N, &r32) == 0 &&
              mbedtls_mpi_sub_mpi(&inv, &r32, &inv) == 0 &&
              mbedtls_mpi_write_binary_le(&inv, key.data() + tvn_vk_n0inv, 4) == 0;
    mbedtls_mpi_free(&rr);
    mbedtls_mpi_free(&r32);
    mbedtls_mpi_free(&inv);
    if (!ok)
        throw std::runtime_error("cannot build verifier key");
    tvn_vk_put_u32(key, tvn_vk_words, words);
    return key;
}
