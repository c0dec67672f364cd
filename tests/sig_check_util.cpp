/*
 * Builds signed boot data in memory so that tests can alter one field and sign again. A signer
 * from tvn_signer_of supplies both the private key used for signing and the verifier key stored in
 * a package. Stages are laid out, padded, hashed and signed first, then tvn_v3_package appends
 * them behind the area and the FIP block and signs that block last. Each signature covers bytes
 * already in the buffer, so a field has to be written before the matching resign call.
 */
#include "tests/sig_check_util.h"

#include "tool/common/bytes.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/signed_image.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

namespace {

constexpr size_t k_area = 65536;
constexpr size_t k_fip = 16384;
constexpr size_t k_header = 656;

} // namespace

// Takes the verifier key out of a freshly made key record. The record must be exactly 1076 bytes:
// 40 bytes in front, then the 1036-byte verifier key.
tvn_test_signer tvn_signer_of(const std::string& ned_path) {
    tvn_test_signer s;
    s.ned = tvn_read_bytes(ned_path);
    uint8_t header[48];
    std::vector<uint8_t> blob(8192);
    tvn_key_record_header_init(header);
    int n = tvn_create_key_from_bytes_x(0, s.ned.data(), s.ned.size(), blob.data(), blob.size(),
                                        header, 624);
    if (n != 1076)
        throw std::runtime_error("no key record for " + ned_path);
    s.verifier_key.assign(blob.begin() + 40, blob.begin() + 1076);
    // The last word of the verifier key, at 1032, is the modulus length in 32-bit words, so 64
    // words give 2048 bits.
    s.bits = 32 * get_u32_le(s.verifier_key.data() + 1032);
    return s;
}

std::vector<uint8_t> tvn_sign(const tvn_test_signer& key, const uint8_t* data, size_t n) {
    uint8_t digest[32];
    mbedtls_sha256_ret(data, n, digest, 0);
    tvn_rsa_owner rsa;
    if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, key.ned.data(), key.ned.size()) != 0)
        throw std::runtime_error("key does not load");
    // The buffer is sized from the verifier key's word count, so bits must belong to the same key
    // as ned.
    std::vector<uint8_t> sig(key.bits / 8);
    if (tvn_rsa_sign_sha256(&rsa.ctx, digest, sig.data()) != 0)
        throw std::runtime_error("cannot sign");
    return sig;
}

// The new signature overwrites the old one 64 bytes into the image, directly behind the header
// bytes that tvn_image_signed_bytes collects.
void tvn_resign_image(std::vector<uint8_t>& buf, size_t at, const tvn_test_signer& key) {
    std::vector<uint8_t> data = tvn_image_signed_bytes(buf, at);
    std::vector<uint8_t> sig = tvn_sign(key, data.data(), data.size());
    std::copy(sig.begin(), sig.end(), buf.begin() + at + 64);
}

std::vector<uint8_t> tvn_sha(const std::vector<uint8_t>& v) {
    return tvn_sha256(v.data(), v.size());
}

// Stores the low word first, so 0x100000002 becomes 2 at `at` and 1 at `at` + 4. There is no
// bounds check: the caller must have sized the buffer.
void tvn_put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    put_u32_le(b.data() + at, static_cast<uint32_t>(v));
    put_u32_le(b.data() + at + 4, static_cast<uint32_t>(v >> 32));
}

void tvn_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put_u32_le(b.data() + at, v);
}

std::vector<uint8_t> tvn_area_root_hash(const std::vector<uint8_t>& area) {
    std::vector<uint8_t> hashes;
    for (size_t i = 0; i < 4; ++i) {
        // Each 48-byte entry holds its 32-byte hash 16 bytes in, so the four hashes start at 1880,
        // 1928, 1976 and 2024. The result is the hash of those 128 bytes joined.
        size_t at = 1848 + 16 + 48 * i + 16;
        hashes.insert(hashes.end(), area.begin() + at, area.begin() + at + 32);
    }
    return tvn_sha(hashes);
}

std::vector<uint8_t> tvn_v3_pattern(const std::vector<uint8_t>& root_hash,
                                    const std::vector<uint8_t>& aes_key) {
    std::vector<uint8_t> p(512, 0);
    std::copy(root_hash.begin(), root_hash.end(), p.begin() + 320);
    std::copy(aes_key.begin(), aes_key.end(), p.begin() + 32);
    p[160] = 0x0F;
    p[165] = 0x07;
    p[176] = 0x0C;
    p[178] = 0x30;
    return p;
}

// The signature fills the tail of the 656-byte header, and the signed range runs from byte 16 up
// to it. A 2048-bit key signs 384 bytes and puts its signature at 400. The payload is covered only
// through its digest at 48, so a changed payload needs a new digest before this call.
void tvn_resign_bl3x(std::vector<uint8_t>& stage, size_t at, const tvn_test_signer& key) {
    size_t len = key.bits / 8;
    std::vector<uint8_t> sig = tvn_sign(key, stage.data() + at + 16, k_header - len - 16);
    std::copy(sig.begin(), sig.end(), stage.begin() + at + k_header - len);
}

std::vector<uint8_t> tvn_bl3x_stage(const std::vector<uint8_t>& payload,
                                    const tvn_test_signer& key) {
    size_t n = payload.size();
    // Header and payload together must fill whole 512-byte blocks: a 100-byte payload grows to
    // 368, making a stage of 1024 bytes.
    while ((n + k_header) % 512 != 0)
        ++n;
    std::vector<uint8_t> stage(k_header + n, 0);
    std::copy(payload.begin(), payload.end(), stage.begin() + k_header);
    memcpy(stage.data() + 16, "@TVN", 4);
    tvn_put32(stage, 20, 1);
    tvn_put64(stage, 32, n);
    tvn_put64(stage, 40, k_header);
    // The digest includes the zero padding, matching the padded size stored at 32.
    std::vector<uint8_t> digest = tvn_sha256(stage.data() + k_header, n);
    std::copy(digest.begin(), digest.end(), stage.begin() + 48);
    // This word lies in the signed range, so a test that puts another stage's word here must call
    // tvn_resign_bl3x afterwards.
    tvn_put32(stage, 80, tvn_uuid_bl31_word);
    tvn_resign_bl3x(stage, 0, key);
    return stage;
}

void tvn_resign_fip(std::vector<uint8_t>& package, const tvn_test_signer& fip_key) {
    size_t len = fip_key.bits / 8;
    std::vector<uint8_t> sig = tvn_sign(fip_key, package.data() + k_area + 16, k_fip - len - 16);
    std::copy(sig.begin(), sig.end(), package.begin() + k_area + k_fip - len);
}

std::vector<uint8_t> tvn_v3_package(const std::vector<uint8_t>& area,
                                    const std::vector<tvn_v3_stage>& stages,
                                    const tvn_test_signer& fip_key) {
    // A shorter area is filled with zeros so that the FIP block starts at 65536.
    std::vector<uint8_t> package(area);
    package.resize(k_area + k_fip, 0);
    size_t fip = k_area;
    tvn_put32(package, fip + 16, 0xAA640001);
    tvn_put32(package, fip + 20, 0x12345678);
    // Stage offsets count from the start of the FIP block, not of the package: the first stage has
    // offset 16384 and lies at 81920.
    uint64_t offset = k_fip;
    for (size_t i = 0; i < stages.size() && i < 4; ++i) {
        const tvn_v3_stage& s = stages[i];
        size_t entry = fip + 32 + 40 * i;
        tvn_put32(package, entry, s.uuid);
        tvn_put64(package, entry + 16, offset);
        tvn_put64(package, entry + 24, s.data.size());
        // An info block is 1128 bytes: key material at 44 to 92, then the 1036-byte verifier key
        // up to its end. Longer input would run into the neighbouring field or block.
        size_t info = fip + 392 + 1128 * i;
        std::copy(s.aes_material.begin(), s.aes_material.end(), package.begin() + info + 44);
        std::copy(s.verifier_key.begin(), s.verifier_key.end(), package.begin() + info + 92);
        package.insert(package.end(), s.data.begin(), s.data.end());
        offset += s.data.size();
    }
    // Signing comes last because the signature covers the entries and info blocks filled in above.
    // Stage data lies outside it.
    tvn_resign_fip(package, fip_key);
    return package;
}

void tvn_cbc_encrypt(uint8_t* data, size_t n, const std::vector<uint8_t>& material) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    uint8_t iv[16];
    // mbedtls advances the IV while it encrypts, so it works on a copy and the caller's material
    // stays reusable. CBC needs n to be a multiple of 16.
    memcpy(iv, material.data() + 32, 16);
    mbedtls_aes_setkey_enc(&aes, material.data(), 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, n, iv, data, data);
    mbedtls_aes_free(&aes);
}

// Every chunk restarts from the zero IV, so chunks do not depend on each other: 4112 bytes are
// encrypted as 2048, 2048 and 16. The key must have at least 32 bytes.
void tvn_m3_encrypt(uint8_t* data, size_t n, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> material(key.begin(), key.begin() + 32);
    material.resize(48, 0);
    for (size_t at = 0; at < n; at += 2048)
        tvn_cbc_encrypt(data + at, std::min<size_t>(2048, n - at), material);
}

std::string tvn_dump_text(const uint8_t* p, size_t n) {
    std::string out;
    char item[8];
    for (size_t i = 0; i < n; ++i) {
        // 0.10 dumps bare "%02X" items.
        snprintf(item, sizeof item, tvn_release_010 ? "%02X" : "0x%02X,", p[i]);
        out += item;
        // Every sixteenth item ends its line and the others are followed by a space, so 17 bytes
        // give a full line, then one item with a trailing space and no newline.
        out += (i + 1) % 16 == 0 ? "\n" : " ";
    }
    return out;
}
