// The raw RSA block, the protected control block, the key prefix and the
// control-block signer.
#include "tool/stages/control_block_sig.h"

#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/stages/control_block.h"

#include <cstring>
#include <string>

namespace {

// Added to the data offset of 88 that tvn_key_prefix_build insists on, this gives 88 + 1080 =
// 1168, which takes in the blob, the zero bytes and the digest.
constexpr size_t k_prefix_blob_budget = 1080; // data offset + this = the prefix length

// A null context counts as length 0, which tvn_rsa_block_key_ok rejects, so the block routines
// need no null test of their own before they read rsa->len.
size_t key_len(const mbedtls_rsa_context* rsa) {
    return rsa != nullptr ? rsa->len : 0;
}

// A key file read whole; -1 when it cannot be read.
int read_key(const char* path, tvn_secret_bytes& out) {
    return tvn_read_key_file(path, out, tvn_max_file_size);
}

bool is_key_file(const std::string& output, const char* key) {
    return key != nullptr && tvn_same_file(output, key);
}

} // namespace

// These lengths cut the 512-byte block into 4, 2 or 1 chunks, so a loop that steps by the key
// length ends exactly at 512 and never reads past it.
bool tvn_rsa_block_key_ok(const mbedtls_rsa_context* rsa) {
    size_t len = key_len(rsa);
    return len == 128 || len == 256 || len == 512;
}

int tvn_rsa_block_private(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]) {
    if (!tvn_rsa_block_key_ok(rsa) || block == nullptr)
        return tvn_rsa_block_bad_key;
    const size_t len = rsa->len;
    // Worked on a copy: a chunk that fails leaves the caller's block whole.
    uint8_t result[tvn_rsa_block_size];
    // Holds each chunk after its round trip. On success it equals the plain block, key material
    // included, so it is wiped like the result.
    uint8_t back[tvn_rsa_block_size];
    tvn_wipe_guard wipe_result{result, sizeof result};
    tvn_wipe_guard wipe_back{back, sizeof back};
    for (size_t at = 0; at < tvn_rsa_block_size; at += len) {
        // A refused chunk, or one that does not come back (a damaged private
        // exponent), would leave what it hides readable.
        if (tvn_rsa_private(rsa, block + at, result + at) != 0 ||
            tvn_rsa_public(rsa, result + at, back + at) != 0 ||
            std::memcmp(back + at, block + at, len) != 0)
            return tvn_rsa_block_refused;
    }
    // Reached only when all chunks have passed, so the caller sees either the whole new block or
    // the old one, never a mixture.
    std::memcpy(block, result, sizeof result);
    return 0;
}

// Works in place without a copy, and 0 says only that the key length fits. Whether the content is
// right is for the caller to check, as tvn_ctrl_blk_restore does.
int tvn_rsa_block_public(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]) {
    if (!tvn_rsa_block_key_ok(rsa) || block == nullptr)
        return tvn_rsa_block_bad_key;
    for (size_t at = 0; at < tvn_rsa_block_size; at += rsa->len)
        tvn_rsa_public(rsa, block + at, block + at);
    return 0;
}

// Changes the block step by step and may stop halfway when random bytes run out, so
// tvn_ctrl_blk_protect hands it a working copy. The magics, block sizes, format and payload offset
// are not touched, so a prepared block still passes tvn_ctrl_blk_check after it is restored.
int tvn_ctrl_blk_prepare(uint8_t block[tvn_rsa_block_size], size_t key_len, uint8_t* prefix_copy) {
    if (block == nullptr || key_len == 0)
        return -1;
    if (tvn_random_bytes(block + tvn_cb_random_offset, 4) != 0)
        return -1;
    // The copy must be taken before the memset below, which destroys these 80 bytes.
    if (prefix_copy != nullptr)
        std::memcpy(prefix_copy, block + tvn_cb_prefix_copy_offset, tvn_cb_prefix_copy_size);
    std::memset(block + tvn_cb_prefix_copy_offset, 0, tvn_cb_prefix_copy_size);
    // The random fill comes before the loop that sets zero bytes, or it would overwrite them. With
    // a 128-byte key the chunks start at 0, 128, 256 and 384: only 384 lies in the tail and is
    // zeroed by the loop, while 256 was cleared above. With 256- or 512-byte keys no chunk starts
    // in the tail.
    if (tvn_random_bytes(block + tvn_cb_tail_offset, tvn_rsa_block_size - tvn_cb_tail_offset) != 0)
        return -1;
    // Every chunk starts with a zero byte, so that its value lies below N.
    for (size_t at = 0; at < tvn_rsa_block_size; at += key_len)
        if (at >= tvn_cb_tail_offset)
            block[at] = 0;
    return 0;
}

int tvn_ctrl_blk_protect(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size],
                         uint8_t* prefix_copy) {
    if (!tvn_rsa_block_key_ok(rsa))
        return tvn_rsa_block_bad_key;
    // The check needs the block in plain form, so it precedes the private operation. A null block
    // ends here with 2143, before the memcpy below would read it.
    int rc = tvn_ctrl_blk_check(block);
    if (rc != 0)
        return rc;
    uint8_t work[tvn_rsa_block_size];
    uint8_t copy[tvn_cb_prefix_copy_size];
    tvn_wipe_guard wipe_work{work, sizeof work};
    std::memcpy(work, block, sizeof work);
    // A failure here becomes 18341, so that -1 from this function stands only for a key of the
    // wrong length.
    if (tvn_ctrl_blk_prepare(work, rsa->len, copy) != 0)
        return tvn_rsa_block_refused;
    rc = tvn_rsa_block_private(rsa, work);
    if (rc != 0)
        return rc;
    // Both of the caller's buffers are written only now, after the last step that can fail.
    std::memcpy(block, work, sizeof work);
    if (prefix_copy != nullptr)
        std::memcpy(prefix_copy, copy, sizeof copy);
    return 0;
}

// The block is overwritten even when the check then fails; a caller that still needs the protected
// form must keep its own copy.
int tvn_ctrl_blk_restore(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]) {
    int rc = tvn_rsa_block_public(rsa, block);
    if (rc != 0)
        return rc;
    return tvn_ctrl_blk_check(block);
}

int tvn_key_prefix_build(const uint8_t* key_file, size_t key_size,
                         uint8_t prefix[tvn_key_prefix_size]) {
    if (prefix == nullptr)
        return -1;
    // Clearing first supplies the zero bytes between the blob and the digest, which nothing below
    // writes.
    std::memset(prefix, 0, tvn_key_prefix_size);
    tvn_key_record_header_init(prefix);
    int blob_length = tvn_create_key_from_bytes_x(
        0, key_file, key_size, prefix + tvn_key_record_header_size,
        tvn_key_prefix_size - tvn_key_record_header_size, prefix, tvn_key_prefix_base);
    // Read back after the call, because the test below judges the finished record and not the key
    // file itself.
    uint8_t key_type = prefix[tvn_key_rec_type_offset];
    size_t data_offset = get_u16_le(prefix + tvn_key_rec_data_offset);
    // Only a current key blob gives the documented layout.
    if (blob_length != static_cast<int>(tvn_key_blob_size) || key_type == tvn_key_type_none ||
        key_type >= tvn_key_type_hash_first || data_offset != tvn_key_prefix_vkey_offset) {
        // A rejected key leaves zeros, not a half-built record.
        std::memset(prefix, 0, tvn_key_prefix_size);
        return -1;
    }
    put_u32_le(prefix + tvn_key_rec_size_offset,
               static_cast<uint32_t>(data_offset + k_prefix_blob_budget));
    return tvn_sha256(prefix + tvn_key_prefix_vkey_offset, tvn_key_digest_span,
                      prefix + tvn_key_prefix_digest_offset) == 0
               ? 0
               : -1;
}

int tvn_bl3_sig_bytes(const uint8_t* input, size_t size, const uint8_t* sign_key,
                      size_t sign_key_size, const uint8_t* prefix_key, size_t prefix_key_size,
                      std::vector<uint8_t>& out) {
    // Emptied first, so a failure at any later step returns no stale or partial output.
    out.clear();
    if (prefix_key == nullptr) {
        prefix_key = sign_key;
        prefix_key_size = sign_key_size;
    }
    tvn_rsa_owner rsa;
    int rc = tvn_kv_load_rsa_key_bytes(&rsa.ctx, sign_key, sign_key_size);
    if (rc != 0)
        return rc;
    // Both key tests come before the input test, so a bad signing key is reported even when the
    // input is too short as well.
    if (!tvn_rsa_block_key_ok(&rsa.ctx))
        return tvn_rsa_block_bad_key;
    if (input == nullptr || size < tvn_rsa_block_size)
        return tvn_cb_no_block;

    // The input stays untouched; this copy holds the AES key in the clear until it is protected,
    // and is wiped on every return.
    uint8_t block[tvn_rsa_block_size];
    uint8_t prefix_copy[tvn_cb_prefix_copy_size];
    tvn_wipe_guard wipe_block{block, sizeof block};
    std::memcpy(block, input, sizeof block);
    rc = tvn_ctrl_blk_protect(&rsa.ctx, block, prefix_copy);
    if (rc != 0)
        return rc;

    uint8_t prefix[tvn_key_prefix_size];
    if (tvn_key_prefix_build(prefix_key, prefix_key_size, prefix) != 0)
        return -1;

    // An upper bound: a 2048-byte input gives 1168 + 512 + 1536 = 3216 bytes, or 3296 with the
    // 80-byte prefix copy in front.
    out.reserve(tvn_cb_prefix_copy_size + tvn_key_prefix_size + size);
    // The marker is looked up in the saved copy, since preparation cleared those bytes in the
    // block.
    if (get_u32_le(prefix_copy) == tvn_stage_prefix_marker)
        out.insert(out.end(), prefix_copy, prefix_copy + sizeof prefix_copy);
    out.insert(out.end(), prefix, prefix + sizeof prefix);
    out.insert(out.end(), block, block + sizeof block);
    out.insert(out.end(), input + tvn_rsa_block_size, input + size);
    return 0;
}

int tvn_bl3_sig_file(const char* const* args) {
    if (args == nullptr)
        return tvn_bl3sig_no_input;
    const char* input = args[tvn_bl3sig_arg_input];
    if (input == nullptr || !tvn_exists(input))
        return tvn_bl3sig_no_input;
    const char* key_a = args[tvn_bl3sig_arg_key_a];
    const char* key_b = args[tvn_bl3sig_arg_key_b];
    // Each key stands in for the other when one is absent, so a single key both signs and is
    // described by the prefix.
    const char* sign_path = key_b != nullptr ? key_b : key_a;
    const char* prefix_path = key_a != nullptr ? key_a : key_b;
    tvn_secret_bytes sign_key, prefix_key;
    if (read_key(sign_path, sign_key) != 0 || read_key(prefix_path, prefix_key) != 0)
        return -1;

    // The plain control block carries the AES key.
    tvn_secret_bytes encrypted;
    int rc = tvn_read_file(input, encrypted.bytes);
    if (rc == tvn_read_too_large)
        return tvn_bl3sig_input_large;
    if (rc != tvn_read_ok)
        return tvn_bl3sig_input_read;

    std::vector<uint8_t> signed_file;
    rc = tvn_bl3_sig_bytes(encrypted.bytes.data(), encrypted.bytes.size(), sign_key.bytes.data(),
                           sign_key.bytes.size(), prefix_key.bytes.data(), prefix_key.bytes.size(),
                           signed_file);
    if (rc != 0)
        return rc;

    // The output path is looked at only after signing has succeeded, so an earlier error leaves an
    // existing file alone. It is compared with both key arguments, so that neither key file is
    // overwritten.
    const char* output = args[tvn_bl3sig_arg_output];
    if (output == nullptr || is_key_file(output, key_a) || is_key_file(output, key_b))
        return tvn_bl3sig_output;
    if (tvn_write_output_file(output, signed_file.data(), signed_file.size(), false) != 0)
        return tvn_bl3sig_output;
    return 0;
}
