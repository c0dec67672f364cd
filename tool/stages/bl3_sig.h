// bl3sig and bl3sig3: a BL30, BL301, BL31, BL32 or BL33 stage in the form
// the boot package carries it: an optional 256-byte "BL3X-HDR" stage header,
// the signer's 1168-byte key prefix, the 656-byte BL3x signature header and
// the payload, optionally LZ4-compressed, optionally AES-encrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Stage header, present when the input began with a stage prefix.
constexpr size_t tvn_bl3_stage_header_size = 256;
constexpr size_t tvn_bl3_sh_magic = 0;   // "BL3X-HDR"
constexpr size_t tvn_bl3_sh_size = 12;   // u32 256
constexpr size_t tvn_bl3_sh_load = 16;   // 32 bytes of load information
constexpr size_t tvn_bl3_sh_prefix = 48; // the stage prefix's first 80 bytes
constexpr size_t tvn_bl3_sh_prefix_size = 80;

// BL3x signature header; L is the signing key's length in bytes.
constexpr size_t tvn_bl3_sig_header_size = 656;
constexpr size_t tvn_bl3_sig_magic = 16;           // "@TVN"
constexpr size_t tvn_bl3_sig_version = 20;         // u32 1
constexpr size_t tvn_bl3_sig_payload_size = 32;    // u64 n
constexpr size_t tvn_bl3_sig_payload_offset = 40;  // u64 656, from this header
constexpr size_t tvn_bl3_sig_digest = 48;          // SHA-256 of the padded payload
constexpr size_t tvn_bl3_sig_uuid = 80;            // keyed: the stage's UUID
constexpr size_t tvn_bl3_sig_aes_key = 96;         // encrypted only: the AES key
constexpr size_t tvn_bl3_sig_signed_from = 16;     // signed: 16 to 655 - L
constexpr size_t tvn_bl3_sig_unkeyed_digest = 624; // unkeyed: SHA-256 of 16 to 623

// Slots of the worker's option array (bl3sig's options, then the AES switch).
enum : int {
    tvn_bl3_opt_input = 0,
    tvn_bl3_opt_tvnuserkey = 1, // user key package or key file
    tvn_bl3_opt_userkey = 2,    // key file; signs in place of tvnuserkey
    tvn_bl3_opt_output = 3,
    tvn_bl3_opt_skipsector = 4, // not read
    tvn_bl3_opt_level = 5,      // not read
    tvn_bl3_opt_type = 6,       // bl30, bl301, bl31, bl32 or bl33
    tvn_bl3_opt_compress = 7,   // "lz4..." compresses; "lz4-fix" without stamp
    tvn_bl3_opt_aes = 8,        // "enable" encrypts from the signature header on
    tvn_bl3_option_slots = 9,
};

// The 16 stored UUID bytes of a type word, or null for another word.
const uint8_t* tvn_bl3_type_uuid(const char* type_word);

// The signed stage file of an input held in memory; reads every slot but
// input and output. 0 or the worker's codes but 18570 and the file codes.
int tvn_bl3_sig_bytes_v3(const char** options, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& signed_file);

// Writes the signed stage file of options[input] to options[output], which
// appears only on success. 0 on success.
int tvn_bl3_sig_file_v3(const char** options);
