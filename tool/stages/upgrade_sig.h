// The upgrade signature: a 512-byte block appended to a finished file that
// binds it to a user key package (the file's SHA-256, the root key hash and
// the package's AES key), raw-RSA-processed with the package's user key.
#pragma once

#include "tool/common/secret.h"
#include "tool/keys/rsa_layer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Block before the RSA operation.
constexpr size_t tvn_upg_block_size = 512;
constexpr size_t tvn_upg_digest_offset = 16;    // SHA-256 of the file in front of the block
constexpr size_t tvn_upg_root_hash_offset = 48; // root key hash of the package's key matrix
constexpr size_t tvn_upg_aes_key_offset = 80;   // the package's AES key
constexpr size_t tvn_upg_compared_size = 112;   // what a check compares
constexpr size_t tvn_upg_random_offsets[3] = {132, 260, 388};

// Result codes.
constexpr int tvn_upg_no_file = 7910;
constexpr int tvn_upg_key_load = 7953; // not named, does not load, or not 128/256/512 bytes
constexpr int tvn_upg_key_size = 7964; // not 6976 bytes
constexpr int tvn_upg_file_io = 8063;  // cannot be opened or written, or a bad hashed length
constexpr int tvn_upg_rsa = 8083;      // a chunk refused or it does not come back
constexpr int tvn_upg_bad_block = 8107;
constexpr int tvn_upg_bad_image = 8119;
constexpr int tvn_upg_bad_root_key = 8126;
constexpr int tvn_upg_bad_aes_key = 8133;
constexpr int tvn_upg_handler_input = 8178;

// What a package gives the upgrade signature: its user key, loaded, and the
// root key hash and AES key that the block carries.
struct tvn_upgrade_key {
    tvn_rsa_owner rsa;
    uint8_t root_hash[32] = {};
    tvn_secret_bytes aes_key{32};
};

// Loads a user key package's bytes: 7953 (does not load as an RSA key of
// 128, 256 or 512 bytes), 7964 (not 6976 bytes), 981 to 1018 (its signed
// key matrix is invalid).
int tvn_upgrade_key_load(const uint8_t* package, size_t size, tvn_upgrade_key& key);

// The stored block for a file digest: the block is built with fresh random
// bytes and raw-private-processed chunk by chunk. 0, or 8083.
int tvn_upgrade_sig_block(tvn_upgrade_key& key, const uint8_t digest[32],
                          uint8_t block[tvn_upg_block_size]);

// Checks the first key-length bytes of a stored block against a file
// digest, printing the message of the first difference: 0, 8083 ("RSA key
// corrupt!"), 8107, 8119, 8126 or 8133.
int tvn_upgrade_sig_check_chunk(tvn_upgrade_key& key, const uint8_t digest[32],
                                const uint8_t* chunk, size_t chunk_size);

// Appends an upgrade signature to a file held in memory (whose size must be
// a multiple of 16, else 8063); `file` is unchanged on failure. Codes of
// tvn_upgrade_key_load and tvn_upgrade_sig_block.
int tvn_upgrade_sig_append(std::vector<uint8_t>& file, const uint8_t* package, size_t size);

// Checks the upgrade signature at the end of a file in memory: 8063 when it
// is shorter than 512 bytes or what it signs is not a multiple of 16.
int tvn_upgrade_sig_verify(const uint8_t* file, size_t file_size, const uint8_t* package,
                           size_t size);

// Argument record of tvn_upgrade_sig_file (upgsig's option array).
enum : int {
    tvn_upg_arg_input = 0,
    tvn_upg_arg_tvnuserkey = 1,
    tvn_upg_arg_option = 2,
    tvn_upg_args = 3,
};

// Appends an upgrade signature to the file in place (a failed append leaves
// it unchanged), or with the option word "chk" checks the one at its end
// (the file is opened read-only). 7910 file absent or missing; 8063 also
// for an append to the package itself; the codes above.
int tvn_upgrade_sig_file(const char* const* args);
