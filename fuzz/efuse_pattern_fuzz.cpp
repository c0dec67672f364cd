// Protected eFuse patterns: the restore on any bytes. The input is the
// pattern with its control block in the clear; the entry point protects
// that block with a key of its own first, so that mutations reach the
// checks behind the block check (sizes, digest, decryption).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/efuse/efuse_protect.h"
#include "tool/keys/rsa_layer.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"

namespace {

constexpr unsigned k_bits = 2048;
constexpr int k_exponent = 65537;

mbedtls_rsa_context* key() {
    static tvn_rsa_owner rsa;
    static bool made = false;
    if (!made) {
        mbedtls_ctr_drbg_context* drbg = nullptr;
        if (tvn_rsa_drbg(&drbg) != 0 ||
            mbedtls_rsa_gen_key(&rsa.ctx, mbedtls_ctr_drbg_random, drbg, k_bits, k_exponent) != 0) {
            fprintf(stderr, "efuse fuzz: key generation failed\n");
            abort();
        }
        made = true;
    }
    return &rsa.ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    std::vector<uint8_t> out;
    // The raw operation only takes chunks below N.
    if (file.size() >= tvn_rsa_block_size) {
        file[0] = 0;
        file[256] = 0;
        if (tvn_rsa_block_private(key(), file.data()) != 0)
            return 0;
    }
    tvn_efuse_restore_bytes(key(), file.data(), file.size(), out);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    std::vector<size_t> fields = {tvn_cb_block_size_offset,       tvn_cb_payload_length_offset,
                                  tvn_cb_payload_offset_offset,   tvn_cb_hashed_length_offset,
                                  tvn_cb_encrypted_length_offset, tvn_cb_block_size2_offset};
    for (size_t size : {size_t{512}, size_t{1024}}) {
        std::vector<uint8_t> plain(size, 0x5A), encrypted;
        if (tvn_bl3_enc_bytes(plain.data(), plain.size(), nullptr, false, encrypted) == 0)
            seeds.push_back({encrypted, fields});
    }
}
