// Protection and restoring of eFuse patterns with the internal key, and
// efsproc.
#include "tool/efuse/efuse_protect.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/efuse/internal_key.h"
#include "tool/handlers.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr size_t k_internal_key_len = tvn_internal_key_bits / 8;

bool internal_key_len_ok(const mbedtls_rsa_context* rsa) {
    return rsa != nullptr && rsa->len == k_internal_key_len;
}

// The block must describe exactly the payload that follows it, and that
// payload must be the one it was made for: a damaged pattern must not
// restore to other bytes.
bool block_fits_file(const uint8_t* block, const uint8_t* file, size_t size) {
    if (size < 2 * tvn_ctrl_blk_size)
        return false;
    const size_t p = size - tvn_ctrl_blk_size;
    if (get_u32_le(block + tvn_cb_hashed_length_offset) != p ||
        get_u32_le(block + tvn_cb_encrypted_length_offset) != p)
        return false;
    // The digest is over the payload in its order: its first 512 bytes
    // stand at the end of the file.
    std::vector<uint8_t> payload;
    payload.reserve(p);
    payload.insert(payload.end(), file + p, file + size);
    payload.insert(payload.end(), file + tvn_ctrl_blk_size, file + p);
    uint8_t digest[tvn_sha256_size];
    if (tvn_sha256(payload.data(), payload.size(), digest) != 0)
        return false;
    return std::memcmp(digest, block + tvn_cb_digest_offset, sizeof digest) == 0;
}

// Reads a pattern file whole, with the codes of tvn_file_duplicate.
int read_pattern(const char* path, tvn_secret_bytes& out) {
    if (path == nullptr || !tvn_exists(path))
        return tvn_efuse_copy_large;
    int rc = tvn_read_file(path, out.bytes);
    if (rc == tvn_read_too_large)
        return tvn_efuse_copy_large;
    return rc == tvn_read_ok ? 0 : tvn_efuse_copy_failed;
}

// An AES key argument as control-block encryption takes it: a named file
// that does not exist leaves the key random.
int read_aes_key_file(const char* path, uint8_t key[tvn_aes_key_size], bool* given) {
    *given = false;
    if (path == nullptr || !tvn_exists(path))
        return 0;
    int rc = tvn_aes_key_read(path, key);
    if (rc == tvn_aes_key_cannot_read)
        return tvn_bl3enc_aeskey_open;
    if (rc == tvn_aes_key_bad_size)
        return tvn_bl3enc_aeskey_size;
    *given = true;
    return 0;
}

// An output that cannot be created fails as the copy onto it would
// (7106); one that cannot be written afterwards with 6985.
int add_output(tvn_output_set& set, const std::string& path, const std::vector<uint8_t>& bytes,
               bool secret) {
    FILE* f = tvn_output_create(set, path, secret);
    if (f == nullptr)
        return tvn_efuse_copy_failed;
    if (tvn_write_exact(f, bytes.data(), bytes.size()) != 0)
        return tvn_efuse_file_io;
    return 0;
}

// An output over the input, or over the internal key file that every
// protection and restore reads, would destroy it.
bool output_names_an_input(const std::string& output, const char* input) {
    return tvn_same_file(output, input) || tvn_is_internal_key_file(output);
}

int write_output(const std::string& path, const std::vector<uint8_t>& bytes, bool secret) {
    tvn_output_set set;
    int rc = add_output(set, path, bytes, secret);
    if (rc != 0)
        return rc;
    return tvn_outputs_commit(set) == 0 ? 0 : tvn_efuse_file_io;
}

} // namespace

int tvn_efuse_protect_bytes(mbedtls_rsa_context* rsa, const uint8_t* plain, size_t size,
                            const uint8_t* aes_key, std::vector<uint8_t>& out) {
    out.clear();
    if (!internal_key_len_ok(rsa))
        return tvn_rsa_block_bad_key;
    if (size == 0)
        return 0;
    // Encryption would pass such an input over, and the block step would
    // then overwrite part of it.
    if (plain == nullptr || tvn_is_ctrl_blk_file(plain, size))
        return tvn_efuse_refused;
    tvn_secret_bytes encrypted;
    int rc = tvn_bl3_enc_bytes(plain, size, aes_key, false, encrypted.bytes);
    if (rc != 0)
        return rc;
    if (encrypted.bytes.size() < tvn_ctrl_blk_size)
        return tvn_efuse_refused;
    // Every chunk is checked to come back before the block leaves here: a
    // refused one would leave the AES key in the clear.
    if (tvn_ctrl_blk_protect(rsa, encrypted.bytes.data(), nullptr) != 0)
        return tvn_efuse_refused;
    out = encrypted.bytes;
    return 0;
}

int tvn_efuse_restore_bytes(mbedtls_rsa_context* rsa, const uint8_t* file, size_t size,
                            std::vector<uint8_t>& out) {
    out.clear();
    if (!internal_key_len_ok(rsa))
        return tvn_rsa_block_bad_key;
    if (file == nullptr || size == 0)
        return tvn_cb_no_block;
    // A short file reads as its bytes followed by zeros.
    uint8_t block[tvn_rsa_block_size] = {};
    tvn_wipe_guard wipe_block{block, sizeof block};
    std::memcpy(block, file, size < sizeof block ? size : sizeof block);
    int rc = tvn_ctrl_blk_restore(rsa, block);
    if (rc != 0)
        return rc;
    if (!block_fits_file(block, file, size))
        return tvn_efuse_damaged;
    tvn_secret_bytes restored;
    restored.bytes.assign(file, file + size);
    std::memcpy(restored.bytes.data(), block, sizeof block);
    return tvn_dec_bl3_bytes(restored.bytes.data(), restored.bytes.size(), out);
}

int tvn_efuse_protect_internal(const uint8_t* plain, size_t size, const uint8_t* aes_key,
                               std::vector<uint8_t>& out) {
    out.clear();
    tvn_rsa_owner rsa;
    int rc = tvn_kv_load_key_internal(&rsa.ctx);
    if (rc != 0)
        return rc;
    return tvn_efuse_protect_bytes(&rsa.ctx, plain, size, aes_key, out);
}

int tvn_efuse_restore_internal(const uint8_t* file, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    tvn_rsa_owner rsa;
    int rc = tvn_kv_load_key_internal(&rsa.ctx);
    if (rc != 0)
        return rc;
    return tvn_efuse_restore_bytes(&rsa.ctx, file, size, out);
}

int tvn_efuse_encrypt(const char* path, const char* aes_key_file) {
    tvn_secret_bytes plain;
    int rc = read_pattern(path, plain);
    if (rc != 0)
        return rc;
    if (tvn_is_internal_key_file(path))
        return tvn_efuse_copy_failed;
    if (plain.bytes.empty())
        return 0;
    uint8_t aes_key[tvn_aes_key_size];
    tvn_wipe_guard wipe_key{aes_key, sizeof aes_key};
    bool key_given = false;
    rc = read_aes_key_file(aes_key_file, aes_key, &key_given);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> protected_pattern;
    rc = tvn_efuse_protect_internal(plain.bytes.data(), plain.bytes.size(),
                                    key_given ? aes_key : nullptr, protected_pattern);
    if (rc != 0)
        return rc;
    return write_output(path, protected_pattern, false);
}

int tvn_efuse_decrypt(const char* input, const char* output) {
    if (input == nullptr)
        return tvn_efuse_copy_large;
    const std::string out_name = output != nullptr ? output : std::string(input) + ".dec";
    if (output_names_an_input(out_name, input))
        return tvn_efuse_copy_failed;
    tvn_secret_bytes file;
    int rc = read_pattern(input, file);
    if (rc != 0)
        return rc;
    tvn_secret_bytes plain;
    rc = tvn_efuse_restore_internal(file.bytes.data(), file.bytes.size(), plain.bytes);
    if (rc != 0)
        return rc;
    return write_output(out_name, plain.bytes, true);
}

namespace {

enum : int {
    k_proc_input = 0,
    k_proc_output = 1,
    k_proc_option = 2,
    k_proc_slots = 3,
};

// One tag for all three, so that a prefix fitting output and option (--o)
// is not ambiguous and takes the first, output.
const struct option k_proc_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '0'},
    {"option", required_argument, nullptr, '0'},
    {nullptr, 0, nullptr, 0},
};

bool option_is(const char* value, const char* word) {
    return value != nullptr && std::strcmp(value, word) == 0;
}

// A 512-byte pattern to "<input>.efuse" (or the output); with "debug" also
// its restored copy to "<output>.dec". Both appear only together.
int protect_pattern(const char* input, const char* output, bool debug) {
    const std::string out_name = output != nullptr ? output : std::string(input) + ".efuse";
    const std::string dec_name = out_name + ".dec";
    if (output_names_an_input(out_name, input) || (debug && output_names_an_input(dec_name, input)))
        return tvn_efuse_copy_failed;
    tvn_secret_bytes plain;
    int rc = read_pattern(input, plain);
    if (rc != 0)
        return rc;
    if (plain.bytes.size() != tvn_efuse_pattern_size)
        return tvn_efuse_copy_failed; // changed since it was measured
    std::vector<uint8_t> protected_pattern;
    rc = tvn_efuse_protect_internal(plain.bytes.data(), plain.bytes.size(), nullptr,
                                    protected_pattern);
    if (rc != 0)
        return rc;
    tvn_output_set set;
    rc = add_output(set, out_name, protected_pattern, false);
    if (rc != 0)
        return rc;
    if (debug) {
        tvn_secret_bytes restored;
        rc = tvn_efuse_restore_internal(protected_pattern.data(), protected_pattern.size(),
                                        restored.bytes);
        if (rc != 0)
            return rc;
        rc = add_output(set, dec_name, restored.bytes, true);
        if (rc != 0)
            return rc;
    }
    return tvn_outputs_commit(set) == 0 ? 0 : tvn_efuse_file_io;
}

} // namespace

int tvn_efuse_process(int argc, char** argv) {
    const char* options[k_proc_slots] = {};
    if (tvn_parse_options(argc, argv, k_proc_options, options) != 0)
        return -1;
    const char* input = options[k_proc_input];
    struct stat st;
    if (input == nullptr || stat(input, &st) != 0)
        return tvn_efsproc_no_input;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == tvn_efuse_pattern_size)
        return protect_pattern(input, options[k_proc_output],
                               option_is(options[k_proc_option], "debug"));
    // 0.10 restores the 1024-byte form alone; 1536 bytes fail with the size code.
    bool restorable = size == tvn_efuse_protected_size;
    if constexpr (!tvn_release_010)
        restorable = restorable || size == tvn_efuse_protected_size_large;
    if (restorable) {
        if (!option_is(options[k_proc_option], "decrypt"))
            return 0;
        return tvn_efuse_decrypt(input, options[k_proc_output]);
    }
    return tvn_efsproc_bad_size;
}
