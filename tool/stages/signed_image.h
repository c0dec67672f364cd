// The signed image: a 64-byte "@TVN" header, a 512-byte signature area,
// the signer's key record (or a zero area in the unkeyed form) and the
// payload. The key matrix signer and the stage signers (BL2, BL30, BL40)
// build it through tvn_signed_image_build; the verification reads it.
#pragma once

#include "tool/keys/key_record.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Layout of an image, offsets from its start.
constexpr size_t tvn_sig_image_header_size = 64;
constexpr size_t tvn_sig_image_sig_offset = 64;
constexpr size_t tvn_sig_image_sig_area_size = 512;
constexpr size_t tvn_sig_image_key_record_offset = 576;
constexpr size_t tvn_sig_image_key_blob_offset = 624; // the key record's base
constexpr size_t tvn_sig_image_key_data_offset = 664; // the signer's verifier key
constexpr size_t tvn_sig_image_blob_budget = 1208;    // every writer of this tool
constexpr size_t tvn_sig_image_keyed_record_size =
    tvn_key_record_header_size + tvn_sig_image_blob_budget; // 1256
constexpr size_t tvn_sig_image_unkeyed_record_size = 3504;
constexpr size_t tvn_sig_image_keyed_payload_offset = 576 + tvn_sig_image_keyed_record_size;
constexpr size_t tvn_sig_image_unkeyed_payload_offset = 576 + tvn_sig_image_unkeyed_record_size;
constexpr size_t tvn_sig_image_digest_size = 32;
constexpr uint32_t tvn_sig_image_max_sector_skip = 4;

// Header fields (u32 little-endian unless marked).
constexpr size_t tvn_sig_hdr_magic = 0; // "@TVN"
constexpr size_t tvn_sig_hdr_total_size = 4;
constexpr size_t tvn_sig_hdr_header_size = 8; // byte: 64
constexpr size_t tvn_sig_hdr_root_index = 9;  // byte
constexpr size_t tvn_sig_hdr_const_a = 10;    // byte: 1
constexpr size_t tvn_sig_hdr_const_b = 11;    // byte: 1
constexpr size_t tvn_sig_hdr_sig_type = 16;   // 1 keyed, 0 unkeyed
constexpr size_t tvn_sig_hdr_sig_offset = 20;
constexpr size_t tvn_sig_hdr_sig_area_size = 24;
constexpr size_t tvn_sig_hdr_hash_start = 28;
constexpr size_t tvn_sig_hdr_key_type = 32;
constexpr size_t tvn_sig_hdr_key_record_offset = 36;
constexpr size_t tvn_sig_hdr_key_record_size = 40;
constexpr size_t tvn_sig_hdr_hashed_size = 44;
constexpr size_t tvn_sig_hdr_payload_offset = 52;
constexpr size_t tvn_sig_hdr_payload_size = 56;

// Marks of the unkeyed form inside its zero key record area. In a BL2 area
// they land where a keyed area holds the key record offset and the key data
// offset of its first and second image, which readers of unkeyed areas expect.
constexpr size_t tvn_sig_mark_record_offset_a = 36;   // u32 576
constexpr size_t tvn_sig_mark_data_offset_a = 600;    // u16 664
constexpr size_t tvn_sig_mark_record_offset_b = 2284; // u32 576
constexpr size_t tvn_sig_mark_data_offset_b = 2848;   // u16 664

// What the build needs. key_file null selects the unkeyed form.
struct tvn_signed_image_params {
    const uint8_t* payload = nullptr; // already padded by the writer
    size_t payload_size = 0;
    const uint8_t* key_file = nullptr; // signing key file as read (block form or package)
    size_t key_file_size = 0;
    uint8_t root_index = 0;                         // header byte 9
    size_t blob_budget = tvn_sig_image_blob_budget; // keyed only
    uint32_t sector_skip = 0;                       // unkeyed only, 0 to 4
    // Stage writers run the layout check and print its messages with these
    // numbers; 0 leaves the check out (the key matrix writer).
    int layout_line_ch1 = 0;
    int layout_line_chk3 = 0;
    // Stage writers report a failed arithmetic check with a message.
    bool report_internal = false;
};

// Failure kinds of the build; each writer maps them to its result codes.
enum : int {
    tvn_sig_build_ok = 0,
    tvn_sig_build_bad_params = 1,  // sector skip above 4, payload too large
    tvn_sig_build_key_load = 2,    // the signing key does not load
    tvn_sig_build_blob_budget = 3, // the padded key blob exceeds the budget
    tvn_sig_build_internal = 4,    // the layout does not end at the image's end
    tvn_sig_build_layout = 5,      // the layout check failed (message printed)
    tvn_sig_build_key_record = 6,  // no key record could be made (key type 0)
    tvn_sig_build_sig_length = 7,  // signature length not four times the word count
    tvn_sig_build_sign = 8,        // the signature could not be made or checked
};

// Builds the whole image into `image` (total size bytes). Returns 0 or a
// failure kind above; on failure `image` is empty. Prints only the layout
// check and internal messages that the params ask for.
int tvn_signed_image_build(const tvn_signed_image_params& params, std::vector<uint8_t>& image);

// The digest of an image: SHA-256 of the 64 header bytes and of the bytes
// from the header's hash start to the end of its hashed range. 0, or -1
// when the header's range does not lie inside the `size` bytes.
int tvn_signed_image_digest(const uint8_t* image, size_t size, uint8_t digest[32]);
