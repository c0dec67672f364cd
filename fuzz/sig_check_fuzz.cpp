// sigchk's roads on a boot package in memory. Input: a selector byte (bit 0
// the current road), then the package with its BL2 area in plain. The
// pattern is made from the input's own root key matrix (zero AES key), so
// that mutations get past the root key hash into the chain and the stages.
// (The FIP blocks of the older seed are protected control blocks, so
// mutations of their fields mostly end at the block check.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/bytes.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/sig_check.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"
#include "tool/stages/signed_image.h"

namespace {

constexpr size_t k_area = tvn_sigchk_area_size;
constexpr size_t k_fip = tvn_sigchk_fip_offset;

void zero_key_cbc(uint8_t* data, size_t n, int mode) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    uint8_t key[32] = {}, iv[16] = {};
    if (mode == MBEDTLS_AES_ENCRYPT)
        mbedtls_aes_setkey_enc(&aes, key, 256);
    else
        mbedtls_aes_setkey_dec(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, mode, n, iv, data, data);
    mbedtls_aes_free(&aes);
}

// The signature of a range by seed key `id` (1024 bits: 128 bytes).
void sign_into(const uint8_t* data, size_t n, uint8_t* sig, int id) {
    uint8_t digest[32];
    mbedtls_sha256_ret(data, n, digest, 0);
    tvn_rsa_owner rsa;
    const std::vector<uint8_t>& ned = tvn_fuzz_key_ned(id);
    if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, ned.data(), ned.size()) == 0)
        tvn_rsa_sign_sha256(&rsa.ctx, digest, sig);
}

// A current-road package: the signed key matrix, BL2 signed by key 1, a
// FIP block listing a BL30 (the BL2 area again) and a BL31 stage.
std::vector<uint8_t> package_seed() {
    std::vector<uint8_t> package = tvn_fuzz_signed_key_matrix();
    std::vector<uint8_t> payload(61440, 0x5A);
    tvn_signed_image_params params;
    params.payload = payload.data();
    params.payload_size = payload.size();
    params.key_file = tvn_fuzz_key_ned(1).data();
    params.key_file_size = tvn_fuzz_key_ned(1).size();
    std::vector<uint8_t> bl2;
    tvn_signed_image_build(params, bl2);
    package.insert(package.end(), bl2.begin(), bl2.end());
    package.resize(k_area, 0);
    std::vector<uint8_t> bl30(package);
    bl30.resize(bl30.size() + 368, 0);

    std::vector<uint8_t> bl31(656 + 368 + 512, 0x33);
    std::memset(bl31.data(), 0, 656);
    std::memcpy(bl31.data() + 16, "@TVN", 4);
    put_u32_le(bl31.data() + 32, 368 + 512);
    put_u32_le(bl31.data() + 40, 656);
    mbedtls_sha256_ret(bl31.data() + 656, 368 + 512, bl31.data() + 48, 0);
    sign_into(bl31.data() + 16, 656 - 128 - 16, bl31.data() + 656 - 128, 1);

    std::vector<uint8_t> fip(tvn_sigchk_fip_size, 0);
    put_u32_le(fip.data() + 16, tvn_fip_toc_name);
    put_u32_le(fip.data() + 20, tvn_fip_toc_serial);
    put_u32_le(fip.data() + 32, tvn_uuid_bl30);
    put_u32_le(fip.data() + 32 + 16, 16384);
    put_u32_le(fip.data() + 32 + 24, static_cast<uint32_t>(bl30.size()));
    put_u32_le(fip.data() + 72, 0x6D08D447);
    put_u32_le(fip.data() + 72 + 16, static_cast<uint32_t>(16384 + bl30.size()));
    put_u32_le(fip.data() + 72 + 24, static_cast<uint32_t>(bl31.size()));
    std::vector<uint8_t> key = tvn_fuzz_verifier_key(1);
    std::memcpy(fip.data() + 392 + 1128 + 92, key.data(), key.size());
    sign_into(fip.data() + 16, fip.size() - 128 - 16, fip.data() + fip.size() - 128, 1);

    package.insert(package.end(), fip.begin(), fip.end());
    package.insert(package.end(), bl30.begin(), bl30.end());
    package.insert(package.end(), bl31.begin(), bl31.end());
    return package;
}

// A control-block file of the payload, its block protected by seed key `id`.
std::vector<uint8_t> protected_file(const std::vector<uint8_t>& payload, int id) {
    std::vector<uint8_t> file;
    uint8_t aes_key[32] = {7};
    tvn_bl3_enc_bytes(payload.data(), payload.size(), aes_key, false, file);
    tvn_rsa_owner rsa;
    const std::vector<uint8_t>& ned = tvn_fuzz_key_ned(id);
    if (file.size() >= tvn_ctrl_blk_size &&
        tvn_kv_load_rsa_key_bytes(&rsa.ctx, ned.data(), ned.size()) == 0)
        tvn_ctrl_blk_protect(&rsa.ctx, file.data(), nullptr);
    return file;
}

// An older-road package: the same BL2 area, a FIP table under BL2's signer
// listing one stage protected by key 0 (key record 0).
std::vector<uint8_t> old_package_seed(const std::vector<uint8_t>& v3_package) {
    std::vector<uint8_t> package(v3_package.begin(), v3_package.begin() + k_area);
    std::vector<uint8_t> stage = protected_file(std::vector<uint8_t>(3000, 0x44), 0);
    std::vector<uint8_t> table(tvn_sigchk_fip_size - tvn_ctrl_blk_size, 0);
    put_u32_le(table.data() + 16, 0x6D08D447);
    put_u32_le(table.data() + 16 + 16, 2 * 16384);
    put_u32_le(table.data() + 16 + 24, static_cast<uint32_t>(stage.size()));
    std::vector<uint8_t> key = tvn_fuzz_verifier_key(0);
    uint8_t digest[32];
    mbedtls_sha256_ret(key.data(), 516, digest, 0);
    std::memcpy(table.data() + tvn_fip_old_digest_offset, digest, 32);
    std::memcpy(table.data() + tvn_fip_old_records_offset, key.data(), key.size());
    std::memcpy(table.data() + tvn_fip_old_records_offset + tvn_fip_old_record_digest, digest, 32);
    std::vector<uint8_t> fip = protected_file(table, 1);
    package.insert(package.end(), fip.begin(), fip.end());
    package.insert(package.end(), stage.begin(), stage.end());
    return package;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    bool v3 = (data[0] & 1) != 0;
    std::vector<uint8_t> package(data + 1, data + size);
    std::vector<uint8_t> pattern(tvn_sigchk_pattern_size, 0);
    uint8_t hash[32] = {};
    tvn_load_sha2_from_keymax(package.data(), package.size(), hash, tvn_kmx_half_root);
    std::memcpy(pattern.data() + (v3 ? tvn_sigchk_v3_hash_offset : tvn_sigchk_old_hash_offset),
                hash, sizeof hash);
    // The older road always decrypts the area: hand it one it gets back.
    if (!v3 && package.size() >= k_area)
        zero_key_cbc(package.data(), k_area, MBEDTLS_AES_ENCRYPT);
    // The roads print a line per check; keep the fuzzer's output quiet.
    FILE* saved = stdout;
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet != nullptr)
        stdout = quiet;
    tvn_secure_boot_buffers(v3, pattern.data(), pattern.size(), package.data(), package.size());
    stdout = saved;
    if (quiet != nullptr)
        fclose(quiet);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    std::vector<uint8_t> package = package_seed();
    std::vector<size_t> fields;
    for (size_t image : {size_t{16}, size_t{2264}})
        for (size_t f : {4, 28, 36, 44, 52})
            fields.push_back(1 + image + f);
    fields.push_back(1 + 16 + 576 + 24);
    fields.push_back(1 + 16 + 664 + 1032);
    for (size_t e = 0; e < 2; ++e)
        for (size_t f : {16, 20, 24, 28})
            fields.push_back(1 + k_fip + 32 + 40 * e + f);
    fields.push_back(1 + k_fip + 392 + 1128 + 92 + 1032);
    std::vector<uint8_t> v3 = {1};
    v3.insert(v3.end(), package.begin(), package.end());
    seeds.push_back({v3, fields});
    std::vector<uint8_t> old = {0};
    std::vector<uint8_t> old_package = old_package_seed(package);
    old.insert(old.end(), old_package.begin(), old_package.end());
    std::vector<size_t> old_fields;
    for (size_t f : {4, 28, 36, 44, 52})
        old_fields.push_back(1 + 16 + f);
    for (size_t f : {2, 16, 24, 28})
        old_fields.push_back(1 + k_fip + f);
    seeds.push_back({old, old_fields});
}
