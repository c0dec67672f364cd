// AES-256-CBC of boot stages in place, the AES key material and the reading
// of an AES key argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// AES key material: the 32-byte AES-256 key followed by the 16-byte CBC IV.
constexpr size_t tvn_aes_key_size = 32;
constexpr size_t tvn_aes_iv_size = 16;
constexpr size_t tvn_aes_material_size = tvn_aes_key_size + tvn_aes_iv_size;

// A user key package carries its AES key as its last 32 bytes.
constexpr int64_t tvn_aes_key_file_size = 32;
constexpr int64_t tvn_user_key_package_size = 6976;

constexpr int tvn_aes_decrypt = 0;
constexpr int tvn_aes_encrypt = 1;

// Stage numbers of the chunked methods.
constexpr int tvn_stage_bl30 = 0x30;
constexpr int tvn_stage_bl40 = 0x40;

// Results of tvn_aes_key_read.
enum : int {
    tvn_aes_key_ok = 0,
    tvn_aes_key_cannot_read = 1, // cannot be opened or read
    tvn_aes_key_bad_size = 2,    // neither a key file nor a user key package
};

// Reads an AES key argument: a 32-byte AES key file or a 6976-byte user key
// package; the key is the file's last 32 bytes. On failure `key` is zeroed.
int tvn_aes_key_read(const char* path, uint8_t key[tvn_aes_key_size]);

// AES-256-CBC over `length` bytes from the stream's position, in place, as
// one chaining run from the material's IV. The position is restored.
// 1370: stream or material absent; 1390: fewer than length bytes behind the
// position, length not a multiple of 16, or a read or write failed.
int tvn_file_aes(FILE* f, int64_t length, const uint8_t* material, int direction);

// AES-256-CBC of everything from the position to the end, in place, each
// 2048-byte chunk on its own from a zero IV (the material's IV is unused).
// 1474: stream or material absent; 1494: that range is not a multiple of 16,
// or a read or write failed.
int tvn_file_aes_m3(FILE* f, const uint8_t* material, int direction);

// As tvn_file_aes_m3 with the key SHA-256(first 16 bytes of the material).
// 1588: stream or material absent; 1619: as 1494.
int tvn_file_aes_m4(FILE* f, const uint8_t* material, int direction);

// Option array slots of the stage encryption workers.
enum : int {
    tvn_enc_input = 0,
    tvn_enc_aeskey = 1,
    tvn_enc_output = 2,
    tvn_enc_level = 3,
};

// Copies the input to the output (default "<input>.enc") and encrypts the
// copy's first 65536 bytes with a zero IV. The output appears only when the
// whole command succeeds.
// 7223: input absent or missing; 7228: AES key argument absent or missing;
// 7237: it cannot be read; 7248: it is neither 32 nor 6976 bytes; the codes
// of tvn_file_duplicate (7106 also for an output that is the input) and of
// tvn_file_aes.
int tvn_bl2_enc_file(const char* const* options);

// Copies the input to the output (default "<input>.enc") and encrypts the
// whole copy with the BL30 (tvn_stage_bl30) or BL40 (tvn_stage_bl40) method.
// 7391, 7396, 7405, 7416 as the four first codes of tvn_bl2_enc_file; the
// codes of tvn_file_duplicate and of tvn_file_aes_m3 or tvn_file_aes_m4.
int tvn_bl30_bl40_enc_file(const char* const* options, int stage);

// AES-256-CBC over n bytes of a buffer, in place, as one chaining run from
// the material's IV. 1370: buffer or material absent; 1390: n not a
// multiple of 16, or the library refused.
int tvn_aes_cbc_buffer(uint8_t* data, size_t n, const uint8_t* material, int direction);
