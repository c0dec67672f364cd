#include "min_rsa/min_rsa.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

// The verifier stands alone (no tool routine, no crypto library), so it
// keeps its own byte loaders: the key may lie at any byte offset.
inline uint32_t get_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t get_u32_be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void put_u32_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

namespace {

// Verifier key fields, little-endian.
constexpr size_t k_key_n = 0;
constexpr size_t k_key_e = 512;
constexpr size_t k_key_rr = 516;
constexpr size_t k_key_n0inv = 1028;
constexpr size_t k_key_words = 1032;

constexpr uint32_t k_max_words = 128;
constexpr size_t k_digest_size = 32;

// A zero byte, then the DER DigestInfo prefix of SHA-256.
constexpr uint8_t sha256_tail[20] = {0x00, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                     0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The key as the arithmetic uses it. N is taken out of the unaligned key
// bytes once per operation rather than in every word step.
struct mont_key {
    const uint8_t* raw;
    uint32_t words;
    int32_t e;
    uint32_t n0inv;
    uint32_t n[k_max_words];
};

// Reads the key; false for a key that the arithmetic cannot use (the
// Montgomery form needs an odd N, the square-and-multiply two bits of E).
bool load_key(const uint8_t* key, mont_key& k) {
    k.raw = key;
    k.words = get_u32_le(key + k_key_words);
    if (k.words < 1 || k.words > k_max_words)
        return false;
    k.e = static_cast<int32_t>(get_u32_le(key + k_key_e));
    if (k.e < 3)
        return false;
    const uint8_t* n = key + k_key_n;
    for (uint32_t i = 0; i < k.words; ++i)
        k.n[i] = get_u32_le(n + 4 * i);
    if ((k.n[0] & 1) == 0)
        return false;
    k.n0inv = get_u32_le(key + k_key_n0inv);
    return true;
}

// a := a - N, the final borrow dropped.
void sub_mod(const mont_key& key, uint32_t* __restrict a) {
    const uint32_t* __restrict n = key.n;
    int64_t borrow = 0;
    for (uint32_t i = 0; i < key.words; ++i) {
        int64_t t = borrow + static_cast<int64_t>(a[i]) - static_cast<int64_t>(n[i]);
        a[i] = static_cast<uint32_t>(t);
        borrow = t >> 32;
    }
}

// 1 when a >= N.
int ge_mod(const mont_key& key, const uint32_t* a) {
    for (uint32_t i = key.words; i-- > 0;) {
        if (a[i] != key.n[i])
            return a[i] > key.n[i] ? 1 : 0;
    }
    return 1;
}

// The word loops below are instantiated for the three key sizes, so that
// the compiler knows the word count, and once for any other count (0).
template <uint32_t fixed_words> constexpr uint32_t word_count(const mont_key& key) {
    return fixed_words != 0 ? fixed_words : key.words;
}

// c := (c + a * b + d * N) / 2^32, d chosen so that the division is exact.
// The high halves of A and B are kept as carries of their own: the same
// sums, but the compiler then keeps each carry chain one add long.
template <uint32_t fixed_words>
inline void mont_mul_add(const mont_key& key, uint32_t* __restrict c, uint32_t a,
                         const uint32_t* __restrict b) {
    const uint32_t* __restrict n = key.n;
    const uint32_t words = word_count<fixed_words>(key);
    uint64_t A = static_cast<uint64_t>(a) * b[0] + c[0];
    const uint32_t d = static_cast<uint32_t>(A) * key.n0inv;
    uint64_t B = static_cast<uint64_t>(d) * n[0] + static_cast<uint32_t>(A);
    uint64_t a_carry = A >> 32;
    uint64_t b_carry = B >> 32;
#pragma GCC unroll 16
    for (uint32_t i = 1; i < words; ++i) {
        A = static_cast<uint64_t>(a) * b[i] + c[i] + a_carry;
        B = static_cast<uint64_t>(d) * n[i] + static_cast<uint32_t>(A) + b_carry;
        a_carry = A >> 32;
        b_carry = B >> 32;
        c[i - 1] = static_cast<uint32_t>(B);
    }
    A = a_carry + b_carry;
    c[words - 1] = static_cast<uint32_t>(A);
    if ((A >> 32) != 0) [[unlikely]]
        sub_mod(key, c);
}

// c := a * b / R mod N, possibly plus N; c is neither a nor b.
template <uint32_t fixed_words>
void mont_mul(const mont_key& key, uint32_t* __restrict c, const uint32_t* a,
              const uint32_t* __restrict b) {
    const uint32_t words = word_count<fixed_words>(key);
    std::memset(c, 0, words * sizeof(uint32_t));
    for (uint32_t j = 0; j < words; ++j)
        mont_mul_add<fixed_words>(key, c, a[j], b);
}

// Raises the number in W0 to E modulo N; returns the words of the fully
// reduced result (inside the workspace).
template <uint32_t fixed_words>
const uint32_t* mod_pow_words(const mont_key& key, uint32_t* workspace) {
    const uint32_t n = word_count<fixed_words>(key);
    uint32_t* w0 = workspace;
    uint32_t* w1 = workspace + n;
    uint32_t* w2 = workspace + 2 * n;

    // RR goes through W1, which is spare until the loop.
    for (uint32_t i = 0; i < n; ++i)
        w1[i] = get_u32_le(key.raw + k_key_rr + 4 * i);
    mont_mul<fixed_words>(key, w2, w0, w1);

    int bits = 0;
    for (int32_t e = key.e; e > 0; e >>= 1)
        ++bits;

    // Left to right over E; W2 keeps the base in Montgomery form.
    uint32_t* p = w2;
    uint32_t* q = w1;
    for (int j = bits - 2; j >= 0; --j) {
        mont_mul<fixed_words>(key, q, p, p);
        if (p == w2)
            p = w0;
        if ((key.e >> j) & 1)
            mont_mul<fixed_words>(key, p, q, w2);
        else
            std::swap(p, q);
    }

    std::memset(w2, 0, n * sizeof(uint32_t));
    w2[0] = 1;
    mont_mul<fixed_words>(key, q, p, w2);
    while (ge_mod(key, q))
        sub_mod(key, q);
    return q;
}

const uint32_t* mod_pow_words(const mont_key& key, uint32_t* workspace) {
    switch (key.words) {
    case 32:
        return mod_pow_words<32>(key, workspace);
    case 64:
        return mod_pow_words<64>(key, workspace);
    case 128:
        return mod_pow_words<128>(key, workspace);
    default:
        return mod_pow_words<0>(key, workspace);
    }
}

void load_block(uint32_t* w, const uint8_t* block, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        w[i] = get_u32_be(block + 4 * (n - 1 - i));
}

void store_block(uint8_t* block, const uint32_t* w, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        put_u32_be(block + 4 * (n - 1 - i), w[i]);
}

// 0 when em[0, len) is 00 01 FF..FF followed by sha256_tail, else 1. Every
// padding byte is visited whatever the earlier ones held.
int check_padding(const uint8_t* em, size_t len) {
    uint32_t acc = em[0] | (em[1] ^ 0x01u);
    for (size_t i = 2; i <= len - 21; ++i)
        acc |= static_cast<uint8_t>(~em[i]);
    if (std::memcmp(em + len - sizeof sha256_tail, sha256_tail, sizeof sha256_tail) != 0)
        acc |= 1;
    return acc != 0 ? 1 : 0;
}

} // namespace

void mod_pow_F4(const uint8_t* key, uint8_t* block, uint32_t* workspace) {
    mont_key k;
    if (!load_key(key, k))
        return;
    load_block(workspace, block, k.words);
    store_block(block, mod_pow_words(k, workspace), k.words);
}

int rsa_verify(const uint8_t* key, const uint8_t* signature, const uint8_t* digest,
               uint32_t* workspace) {
    // The count decides the sizes of everything below, so it is checked as
    // a count before anything else is read.
    uint32_t words = get_u32_le(key + k_key_words);
    if (words != 32 && words != 64 && words != 128)
        return 0;
    mont_key k;
    if (!load_key(key, k))
        return 0;

    // A signature representative must lie below N.
    load_block(workspace, signature, words);
    if (ge_mod(k, workspace))
        return 0;

    uint8_t em[4 * k_max_words];
    store_block(em, mod_pow_words(k, workspace), words);
    size_t len = 4 * words - k_digest_size;
    if (check_padding(em, len) != 0)
        return 0;
    return std::memcmp(em + len, digest, k_digest_size) == 0 ? 1 : 0;
}
