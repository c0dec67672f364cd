// sigchk: checks a finished boot package against its eFuse pattern. The
// pattern is restored in memory; the package is read whole and every check
// works in place on that one buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Boot package as the roads read it.
constexpr size_t tvn_sigchk_area_size = 65536;     // BL2 area
constexpr size_t tvn_sigchk_chain_offset = 16;     // signed key matrix image in the area
constexpr size_t tvn_sigchk_bl2_key_offset = 2928; // BL2 signer's verifier key in the area
constexpr size_t tvn_sigchk_fip_offset = 65536;
constexpr size_t tvn_sigchk_fip_size = 16384;
constexpr size_t tvn_sigchk_min_package = tvn_sigchk_fip_offset + tvn_sigchk_fip_size;
constexpr size_t tvn_sigchk_pattern_size = 512;

// The signed key matrix image at the top of the chain, as the signers
// write it: the key matrix pair is its whole payload.
constexpr uint32_t tvn_sigchk_kmx_image_total = 2248;
constexpr uint32_t tvn_sigchk_kmx_payload_offset = 1832;
constexpr uint32_t tvn_sigchk_kmx_payload_size = 416;

// Pattern fields: the older road reads the hash at 48 and the key at 80,
// the current road where efsgen writes them.
constexpr size_t tvn_sigchk_old_hash_offset = 48;
constexpr size_t tvn_sigchk_old_aes_offset = 80;
constexpr size_t tvn_sigchk_v3_hash_offset = 320;
constexpr size_t tvn_sigchk_v3_aes_offset = 32;

// FIP block of the current road (offsets from its start).
constexpr size_t tvn_fip_toc_name_offset = 16;   // u32 0xAA640001
constexpr size_t tvn_fip_toc_serial_offset = 20; // u32 0x12345678
constexpr uint32_t tvn_fip_toc_name = 0xAA640001;
constexpr uint32_t tvn_fip_toc_serial = 0x12345678;
constexpr size_t tvn_fip_v3_entries_offset = 32; // four 40-byte image entries
constexpr size_t tvn_fip_v3_entry_count = 4;
constexpr size_t tvn_fip_v3_info_offset = 392; // stage info blocks of 1128 bytes
constexpr size_t tvn_fip_v3_info_size = 1128;
constexpr size_t tvn_fip_v3_info_aes_offset = 44; // key 32 bytes, then IV 16 bytes
constexpr size_t tvn_fip_v3_info_key_offset = 92; // the stage signer's verifier key
// FIP table of the older road.
constexpr size_t tvn_fip_old_entries_offset = 16; // ten 40-byte image entries
constexpr size_t tvn_fip_old_entry_count = 10;
constexpr size_t tvn_fip_old_digest_offset = 3200;  // key digest of stage i, 32 bytes each
constexpr size_t tvn_fip_old_records_offset = 3520; // key records of 1080 bytes
constexpr size_t tvn_fip_old_record_size = 1080;
constexpr size_t tvn_fip_old_record_digest = 1048; // key digest inside a record
constexpr size_t tvn_fip_old_record_count = 10;
// Image entry fields.
constexpr size_t tvn_fip_entry_size = 40;
constexpr size_t tvn_fip_entry_offset = 16;    // u64
constexpr size_t tvn_fip_entry_length = 24;    // u64
constexpr uint32_t tvn_uuid_bl30 = 0x3DFD6697; // first word of BL30's UUID

// BL3x signature header of a BL31 to BL33 stage.
constexpr size_t tvn_bl3x_sig_header_size = 656;
constexpr size_t tvn_bl3x_magic_offset = 16;          // "@TVN"
constexpr size_t tvn_bl3x_payload_length_offset = 32; // u64
constexpr size_t tvn_bl3x_payload_offset_offset = 40; // u64 656
constexpr size_t tvn_bl3x_digest_offset = 48;         // SHA-256 of the payload
constexpr size_t tvn_bl3x_signed_from = 16;

// Result codes of the Part's failure table that the tests name.
constexpr int tvn_sigchk_illegal_file = 21001;
constexpr int tvn_sigchk_sig_failed = 14005;
constexpr int tvn_sigchk_v3_bad_index = 14254;
constexpr int tvn_sigchk_v3_sig_failed = 14316;
constexpr int tvn_sigchk_v3_digest = 14333;
constexpr int tvn_sigchk_old_plain = 14156;
constexpr int tvn_sigchk_old_digest = 14168;

// New codes: a field that points outside the bytes present.
constexpr int tvn_sigchk_image_bounds = 13890;     // header or total size
constexpr int tvn_sigchk_hash_bounds = 13893;      // hashed range outside the image
constexpr int tvn_sigchk_key_bounds = 13896;       // key record or verifier key outside
constexpr int tvn_sigchk_sig_bounds = 13898;       // signature outside the image
constexpr int tvn_sigchk_old_short = 14150;        // stage shorter than a control block
constexpr int tvn_sigchk_old_key_words = 14152;    // key word count not 32, 64 or 128
constexpr int tvn_sigchk_old_no_key = 14154;       // no key record carries the stage's digest
constexpr int tvn_sigchk_old_stage_bounds = 14160; // FIP entry outside the package
constexpr int tvn_sigchk_old_block_bounds = 14170; // control block fields outside the stage
constexpr int tvn_sigchk_v3_stage_bounds = 14340;  // FIP entry outside the package
constexpr int tvn_sigchk_v3_header_bounds = 14342; // stage header or payload outside the stage
constexpr int tvn_sigchk_v3_cbc_length = 14344;    // encrypted length not a multiple of 16

// The four road pointers, set by a road and read by its checks, and the
// bounds that they carry.
struct tvn_sig_road {
    uint8_t* bl2 = nullptr;             // package start, the BL2 area
    uint8_t* fip_hdr = nullptr;         // older road: the FIP table
    uint8_t* fip_hdr_v3 = nullptr;      // current road: the FIP block
    const uint8_t* aes_key = nullptr;   // pattern's AES key material (key, zero IV)
    const uint8_t* root_hash = nullptr; // pattern's root key hash (BL30's chain)
    size_t size = 0;                    // package bytes
};

// Checks the signed image at `image` (`size` bytes present behind it). With
// no key matrix it is the top of the chain (the signed key matrix image)
// and goes on to the image behind it; with the 208-byte user key matrix it
// checks that the signer is listed there. `entry`, when given, collects the
// total size and payload offset along the chain.
int tvn_sig_check_buffer_fix_x(const uint8_t* image, size_t size, const uint8_t* key_matrix,
                               uint32_t* entry);

// Older per-stage check of the stage at `stage` (`size` bytes): index -1
// for the FIP block (decrypted in place when it passes), 0 to 9 for FIP
// entry i. Prints its verdict.
int tvn_sig_check_buffer(const tvn_sig_road& road, uint8_t* stage, size_t size, int index);

// Current per-stage check: index -1 for the FIP block (decrypted in place
// unless plain), 0 to 3 for the stage of FIP entry i. Prints its verdict.
int tvn_sig_check_buffer_v3(const tvn_sig_road& road, uint8_t* stage, size_t size, int index);

// A road from its third step on, on the restored pattern and the package in
// memory (changed in place).
int tvn_secure_boot_buffers(bool v3, const uint8_t* pattern, size_t pattern_size, uint8_t* package,
                            size_t package_size);

// The roads on an option array (0 eFuse file, 1 boot package).
int tvn_secure_boot(const char** options);
int tvn_secure_boot_v3(const char** options);
