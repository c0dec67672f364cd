// The 512-byte "TVNC" control block and control-block encryption (bl3enc),
// its undoing, and the 128-byte "LZ4C" header of compressed data. Every
// routine has an in-memory form (byte buffers in, byte buffers out), so
// that the signing commands need no work files.
#pragma once

#include "tool/common/stage_aes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Control block, integers little-endian.
constexpr size_t tvn_ctrl_blk_size = 512;
constexpr size_t tvn_cb_block_size_offset = 2;        // u16, 512
constexpr size_t tvn_cb_encrypted_flag_offset = 4;    // u16, 1
constexpr size_t tvn_cb_format_offset = 6;            // u16, 0 or 1
constexpr size_t tvn_cb_random_offset = 8;            // 4 bytes, random once protected
constexpr size_t tvn_cb_magic_offset = 12;            // "TVNC"
constexpr size_t tvn_cb_payload_length_offset = 16;   // u32 P
constexpr size_t tvn_cb_payload_offset_offset = 20;   // u32, 512
constexpr size_t tvn_cb_hashed_length_offset = 24;    // u32 P
constexpr size_t tvn_cb_encrypted_length_offset = 28; // u32 P
constexpr size_t tvn_cb_digest_offset = 32;           // SHA-256 of the encrypted payload
constexpr size_t tvn_cb_aes_offset = 64;              // key and IV, in the clear
constexpr size_t tvn_cb_aes_stamp_offset = 136;       // "AES-CBC" stamp
constexpr size_t tvn_cb_sig_stamp_offset = 176;       // "RSA-SIG" stamp
constexpr size_t tvn_cb_block_size2_offset = 250;     // u16, 512
constexpr size_t tvn_cb_magic2_offset = 252;          // "TVNC"
constexpr size_t tvn_cb_prefix_copy_offset = 256;     // first 80 bytes of a stage prefix
constexpr size_t tvn_cb_prefix_copy_size = 80;
constexpr size_t tvn_cb_tail_offset = 336; // filled when protected

// An input whose first u32 is this marker begins with a 512-byte stage
// prefix that is not part of the payload.
constexpr uint32_t tvn_stage_prefix_marker = 0x12348765;
constexpr size_t tvn_stage_prefix_size = 512;

// Results of tvn_ctrl_blk_check.
constexpr int tvn_cb_no_block = 2143;
constexpr int tvn_cb_bad_magic = 2148;
constexpr int tvn_cb_bad_block_size = 2158;
constexpr int tvn_cb_bad_payload_offset = 2169;

// 0 when the block is a valid control block; 2143 no block (null or fewer
// than 512 bytes), 2148 a magic is not "TVNC" or the format word exceeds 1,
// 2158 a block size field is not 512, 2169 the payload offset is not 512.
int tvn_ctrl_blk_check(const uint8_t* block, size_t size = tvn_ctrl_blk_size);

// Kind 0 writes the "AES-CBC" stamp at 136, kind 1 the "RSA-SIG" stamp at
// 176, from the local time. 1196 when the block is null or the kind is
// neither, else 0.
int tvn_set_blk_time_stamp(int kind, uint8_t* block);

// True when the input begins with a stage prefix.
bool tvn_has_stage_prefix(const uint8_t* input, size_t size);

// True when the first 512 bytes (zero-filled when shorter) already pass
// tvn_ctrl_blk_check: the input is control-block-encrypted.
bool tvn_is_ctrl_blk_file(const uint8_t* input, size_t size);

// Result codes of control-block encryption.
constexpr int tvn_bl3enc_no_input = 7499;
constexpr int tvn_bl3enc_input_open = 7505;
constexpr int tvn_bl3enc_aeskey_open = 7547;
constexpr int tvn_bl3enc_aeskey_size = 7564;
constexpr int tvn_bl3enc_output = 7589;
constexpr int tvn_bl3enc_empty = 1829;    // nothing to encrypt (as tvn_file_copy)
constexpr int tvn_bl3enc_compress = 7640; // the payload cannot be compressed

// Control-block encryption of an input in memory. The payload is the input
// behind its stage prefix (if any), as an LZ4C header and LZ4 data when
// `compress`, zero-padded to a multiple of 512 (P bytes) and encrypted with
// a random IV and `aes_key` (32 bytes; random when null). `out` receives
// P + 512 bytes: the block, payload bytes 512 to P, payload bytes 0 to 511.
// An input that already is control-block-encrypted gives 0 and an empty
// `out`. Codes: 1829 empty payload, 7640 compression failed, 1390 the
// encryption failed, -1 no random bytes.
int tvn_bl3_enc_bytes(const uint8_t* input, size_t size, const uint8_t* aes_key, bool compress,
                      std::vector<uint8_t>& out);

// Argument record of tvn_bl3_enc_file (bl3enc's option array).
enum : int {
    tvn_bl3enc_arg_input = 0,
    tvn_bl3enc_arg_aeskey = 1,
    tvn_bl3enc_arg_output = 2,
    tvn_bl3enc_arg_uclcompact = 3,
    tvn_bl3enc_arg_compress = 4,
    tvn_bl3enc_args = 5,
};

// Control-block encrypts the input file into the output (default
// "<input>.enc"), which appears only on success; created 0600 when an AES
// key argument is used, as the block carries that key in the clear. 0 also
// when the input already is control-block-encrypted (nothing written).
// 7499, 7505, 7547, 7564, 7589 (also for an output that is the input or the
// AES key argument), the codes of tvn_bl3_enc_bytes.
int tvn_bl3_enc_file(const char* const* args);

// Undoes control-block encryption in memory: the encrypted payload in order,
// decrypted over the block's encrypted length with the block's key material
// (the padding and any LZ4C form stay). The block must be in plain form; it
// is neither checked nor is its digest compared. 2071: not a multiple of
// 512 or under 1024 bytes; 1390: the encrypted length does not fit the file
// or is not a multiple of 16.
int tvn_dec_bl3_bytes(const uint8_t* file, size_t size, std::vector<uint8_t>& payload);

// The same between files: args[0] input, args[1] output or null (default
// "<input>.dec", written 0600). 2065 input absent or missing; 2071 as
// above (or the input cannot be read); 2093 the output cannot be written
// or is the input; the codes of tvn_dec_bl3_bytes.
int tvn_dec_bl3_file(const char* const* args);

// LZ4C header, 128 bytes, in front of the LZ4 block it describes.
constexpr size_t tvn_lz4c_header_size = 128;
constexpr size_t tvn_lz4c_magic_offset = 0;        // "LZ4C"
constexpr size_t tvn_lz4c_header_size_offset = 6;  // u16, 128
constexpr size_t tvn_lz4c_raw_size_offset = 8;     // u32 uncompressed size
constexpr size_t tvn_lz4c_packed_size_offset = 12; // u32 exact compressed size
constexpr size_t tvn_lz4c_raw_digest_offset = 16;  // SHA-256 of the uncompressed data
constexpr size_t tvn_lz4c_stamp_offset = 48;       // "%04d%02d%02d%02d:%02d:%02d", NUL
constexpr size_t tvn_lz4c_random_offset = 80;      // 11 random bytes
constexpr size_t tvn_lz4c_random_size = 11;
constexpr size_t tvn_lz4c_magic2_offset = 92; // "LZ4C"
constexpr size_t tvn_lz4c_digest_offset = 96; // SHA-256 of bytes 0 to 95
constexpr int tvn_lz4_level = 12;

// LZ4 block (no frame) of the data, LZ4_compress_HC at level 12 into
// LZ4_compressBound bytes; `out` is cut to the exact length. 0, or -1 when
// the data is too large for LZ4 or the compressor returns 0.
int tvn_lz4_compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Writes a whole LZ4C header: both magics, 128 at 6, the sizes, the digest
// of the uncompressed data at 16 (zero when null), with `stamp_and_random`
// the local-time stamp at 48 and 11 random bytes at 80 (else zero), and the
// header digest at 96.
void tvn_lz4c_header_put(uint8_t header[tvn_lz4c_header_size], uint32_t raw_size,
                         uint32_t packed_size, const uint8_t* raw_digest, bool stamp_and_random);

// The LZ4C form of the data: the header (digest = SHA-256 of the data) and
// the exact LZ4 data behind it, unpadded. 0 or -1.
int tvn_lz4c_pack(const uint8_t* data, size_t size, bool stamp_and_random,
                  std::vector<uint8_t>& out);

// True when the bytes begin with a header that readers accept: "LZ4C" at 0,
// the same word at 92, 128 at 6.
bool tvn_lz4c_header_ok(const uint8_t* p, size_t size);

// Decompresses the LZ4C form at p: the header must be accepted and its
// compressed size lie inside the bytes present, and the data must expand to
// exactly the uncompressed size. 0 or -1.
int tvn_lz4c_unpack(const uint8_t* p, size_t size, std::vector<uint8_t>& out);
