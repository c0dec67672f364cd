// The minimal verifier on a verifier key, digest and signature from the
// input: 1036 key bytes, 32 digest bytes, then the signature (up to 512
// bytes, zero-filled to the key's length).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "min_rsa/min_rsa.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <mbedtls/sha256.h>

namespace {
constexpr size_t k_digest_size = 32;
constexpr size_t k_max_words = 128;
constexpr size_t k_block_size = 4 * k_max_words;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < tvn_verifier_key_size + k_digest_size)
        return 0;
    // Exact-size copies, so that a read past the key or digest is caught.
    std::vector<uint8_t> key(data, data + tvn_verifier_key_size);
    std::vector<uint8_t> digest(data + tvn_verifier_key_size,
                                data + tvn_verifier_key_size + k_digest_size);
    const uint8_t* sig = data + tvn_verifier_key_size + k_digest_size;
    size_t sig_size = size - tvn_verifier_key_size - k_digest_size;
    if (sig_size > k_block_size)
        sig_size = k_block_size;
    // The word count decides how much of the block the verifier reads; the
    // block stays the largest a key may use, as callers size it.
    std::vector<uint8_t> block(k_block_size, 0);
    std::memcpy(block.data(), sig, sig_size);
    std::vector<uint32_t> workspace(3 * k_max_words);
    rsa_verify(key.data(), block.data(), digest.data(), workspace.data());
    mod_pow_F4(key.data(), block.data(), workspace.data());
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    for (int id = 0; id < 2; ++id) {
        std::vector<uint8_t> input = tvn_fuzz_verifier_key(id);
        uint8_t digest[k_digest_size];
        const char message[] = "fuzz";
        mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(message), sizeof message - 1, digest,
                           0);
        input.insert(input.end(), digest, digest + sizeof digest);
        tvn_rsa_owner rsa;
        const std::vector<uint8_t>& ned = tvn_fuzz_key_ned(id);
        std::vector<uint8_t> sig(k_block_size);
        if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, ned.data(), ned.size()) == 0 &&
            tvn_rsa_sign_sha256(&rsa.ctx, digest, sig.data()) == 0)
            input.insert(input.end(), sig.begin(), sig.begin() + rsa.ctx.len);
        seeds.push_back(
            {input,
             {tvn_vkey_e_offset, tvn_vkey_n0inv_offset, tvn_vkey_words_offset, tvn_vkey_n_offset}});
    }
}
