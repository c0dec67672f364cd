// The protected eFuse pattern: the pattern control-block encrypted under a
// random AES key and IV, its 512-byte control block then turned into a raw
// RSA block with the private half of the internal key. efsproc protects and
// restores patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mbedtls/rsa.h>

constexpr size_t tvn_efuse_pattern_size = 512;
constexpr size_t tvn_efuse_protected_size = 1024; // of a 512-byte pattern
constexpr size_t tvn_efuse_protected_size_large = 1536;

// Result codes of the protection routines and efsproc.
constexpr int tvn_efuse_refused = 6990;    // a chunk refused, or the input already a control block
constexpr int tvn_efuse_damaged = 6994;    // sizes or payload digest of the block do not fit
constexpr int tvn_efuse_file_io = 6985;    // an output cannot be written or committed
constexpr int tvn_efuse_copy_large = 7089; // as tvn_file_duplicate: missing or 2 GiB or more
constexpr int tvn_efuse_copy_failed =
    7106; // as tvn_file_duplicate: unreadable, output cannot be created or is the input
constexpr int tvn_efsproc_no_input = 20345;
constexpr int tvn_efsproc_bad_size = 20351;

// Protects a plain pattern in memory with the internal key in `rsa` (2048
// bits): control-block encryption with a random key and IV (`aes_key`, 32
// bytes, replaces the key when given), the block prepared (4 random bytes at
// 8, bytes 256 to 335 zero, 336 to 511 random) and processed chunk by chunk
// with the checked private operation. An empty input gives 0 and an empty
// `out`. Codes: 6990 the input already reads as a control block or a chunk
// is refused; -1 a key of another length; the codes of tvn_bl3_enc_bytes.
int tvn_efuse_protect_bytes(mbedtls_rsa_context* rsa, const uint8_t* plain, size_t size,
                            const uint8_t* aes_key, std::vector<uint8_t>& out);

// Restores a protected pattern in memory with the public half of `rsa`:
// the block through the public operation and tvn_ctrl_blk_check (2143 for
// an empty input, 2148 for another key's pattern, ...), then the sizes at
// 24 and 28 must equal the size less 512 and the SHA-256 of the encrypted
// payload must equal block bytes 32 to 63 (else 6994), then the payload is
// decrypted into `out`. Also the codes of tvn_dec_bl3_bytes; -1 a key of
// another length.
int tvn_efuse_restore_bytes(mbedtls_rsa_context* rsa, const uint8_t* file, size_t size,
                            std::vector<uint8_t>& out);

// The same two with the installation's internal key, loaded for the call
// (6981 when it cannot be).
int tvn_efuse_protect_internal(const uint8_t* plain, size_t size, const uint8_t* aes_key,
                               std::vector<uint8_t>& out);
int tvn_efuse_restore_internal(const uint8_t* file, size_t size, std::vector<uint8_t>& out);

// Protects the file at path in place with the internal key; an empty file
// stays as it is (0). `aes_key_file` (a 32-byte key file or a package) sets
// the AES key when it names an existing file. The file changes only on
// success. Codes: 6981 the internal key; 7089, 7106 the file cannot be read
// (7106 also when its replacement cannot be created); 7547, 7564 the AES
// key file; 6985 the file cannot be written; the codes of
// tvn_efuse_protect_bytes.
int tvn_efuse_encrypt(const char* path, const char* aes_key_file);

// Restores the protected pattern at input into output (default
// "<input>.dec"), written 0600 through a temporary file: on failure nothing
// appears and an existing output stays. Codes: 6981 the internal key;
// 7089, 7106 the input cannot be read, or the output cannot be created or
// is the input; 6985 the output cannot be written; the codes of
// tvn_efuse_restore_bytes.
int tvn_efuse_decrypt(const char* input, const char* output);
