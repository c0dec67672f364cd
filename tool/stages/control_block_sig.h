// The raw RSA block (a 512-byte block processed chunk by chunk with a key's
// raw private or public operation), the protected control block, the
// 1168-byte key prefix and the control-block signer tvn_bl3_sig_file. The
// eFuse pattern protection shares the raw RSA block and the protected block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mbedtls/rsa.h>

constexpr size_t tvn_rsa_block_size = 512;

// Result codes of the raw RSA block and the signer.
constexpr int tvn_rsa_block_bad_key = -1;    // key length not 128, 256 or 512 bytes
constexpr int tvn_rsa_block_refused = 18341; // a chunk refused, or it does not come back
constexpr int tvn_bl3sig_no_input = 18330;
constexpr int tvn_bl3sig_output = 18347;     // the output cannot be written (or is a key)
constexpr int tvn_bl3sig_input_large = 7089; // as tvn_file_duplicate: 2 GiB or more
constexpr int tvn_bl3sig_input_read = 7106;  // as tvn_file_duplicate: cannot be read

// True when the context's key length is 128, 256 or 512 bytes (1024-, 2048-
// or 4096-bit keys), the only lengths whose chunks tile the block.
bool tvn_rsa_block_key_ok(const mbedtls_rsa_context* rsa);

// The raw private operation over each key-length chunk of the block, in
// place, each chunk read as a big-endian number. Every chunk must be taken
// and must come back through the public operation, else 18341 and the block
// is left as it was; -1 for a key of another length.
int tvn_rsa_block_private(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]);

// The raw public operation over each chunk, in place. A chunk that the
// library refuses (not below the modulus) stays as it was, which the
// caller's check of the result then catches. 0, or -1 for a key of another
// length.
int tvn_rsa_block_public(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]);

// Prepares a valid control block for the private operation of a key of
// key_len bytes: 4 random bytes at 8; bytes 256 to 335 go to prefix_copy
// (when given) and are cleared; bytes 336 to 511 become random bytes but
// for a zero byte at every chunk start among them. 0, or -1 when no random
// bytes can be had.
int tvn_ctrl_blk_prepare(uint8_t block[tvn_rsa_block_size], size_t key_len, uint8_t* prefix_copy);

// Checks the plain control block (its codes, 2143 to 2169), prepares it and
// applies the checked private operation. On failure the block is unchanged.
int tvn_ctrl_blk_protect(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size],
                         uint8_t* prefix_copy);

// Applies the public operation and checks the result with
// tvn_ctrl_blk_check: 0, its code, or -1 for a key of another length.
int tvn_ctrl_blk_restore(mbedtls_rsa_context* rsa, uint8_t block[tvn_rsa_block_size]);

// Key prefix: the key's "@KEY" record (base 48, record size 1168), its key
// blob (verifier key at 88), 12 zero bytes and at 1136 the key digest:
// SHA-256 of N as 512 bytes and E as 4 bytes (prefix bytes 88 to 603).
constexpr size_t tvn_key_prefix_size = 1168;
constexpr size_t tvn_key_prefix_base = 48;
constexpr size_t tvn_key_prefix_vkey_offset = 88;
constexpr size_t tvn_key_prefix_digest_offset = 1136;
constexpr size_t tvn_key_digest_size = 32;
constexpr size_t tvn_key_digest_span = 516; // N and E of the verifier key

// Builds the key prefix of a key file's bytes (block file, package or
// 1696-byte short file). 0, or -1 when the file gives no key record.
int tvn_key_prefix_build(const uint8_t* key_file, size_t key_size,
                         uint8_t prefix[tvn_key_prefix_size]);

// The signed control-block file in memory, from a control-block-encrypted
// file: the stage prefix copy when it begins with the stage marker (80
// bytes), the key prefix of prefix_key (sign_key when null), the control
// block protected with sign_key, the rest of the input unchanged.
// Codes: the loader's (-1 or the library's) for a signing key that does
// not load, -1 for a key length other than 128, 256 or 512 bytes or a
// prefix key that gives no key record, 2143 to 2169, 18341.
int tvn_bl3_sig_bytes(const uint8_t* input, size_t size, const uint8_t* sign_key,
                      size_t sign_key_size, const uint8_t* prefix_key, size_t prefix_key_size,
                      std::vector<uint8_t>& out);

// Argument record of tvn_bl3_sig_file.
enum : int {
    tvn_bl3sig_arg_input = 0,
    tvn_bl3sig_arg_key_a = 1, // described by the key prefix
    tvn_bl3sig_arg_key_b = 2, // signs
    tvn_bl3sig_arg_output = 3,
    tvn_bl3sig_args = 4,
};

// The same between files: signs with key B (key A when B is null), the key
// prefix describes key A (key B when A is null). The output appears only on
// success. 18330 input absent or missing; -1 a key file cannot be read;
// 7089, 7106 the input is too large or cannot be read; 18347 the output
// cannot be written or is a key file; the codes of tvn_bl3_sig_bytes.
int tvn_bl3_sig_file(const char* const* args);
