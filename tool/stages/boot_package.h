// The boot package (bootmk, bootmk3): the BL2 area, the 16 KiB FIP block
// that describes the later stages, the DDR firmware payloads, the BL30 to
// BL33 stage data and, unkeyed, a compressed USB BL2. The re-signing of
// bootsig rebuilds packages of this layout through the same routines.
#pragma once

#include "tool/common/fileio.h"
#include "tool/keys/rsa_layer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mbedtls/rsa.h>

// Package layout.
constexpr size_t tvn_pkg_fip_offset = 0x10000; // behind the BL2 area
constexpr size_t tvn_pkg_ddr_offset = 0x14000; // behind the FIP block
constexpr size_t tvn_fip_size = 0x4000;
constexpr size_t tvn_pkg_align = 0x4000; // DDR payloads are padded to it

// FIP block: the table of contents.
constexpr size_t tvn_fip_toc_name_offset = 0x10;
constexpr size_t tvn_fip_toc_serial_offset = 0x14;
constexpr uint32_t tvn_fip_toc_name = 0xAA640001;
constexpr uint32_t tvn_fip_toc_serial = 0x12345678;
constexpr size_t tvn_fip_signed_from = 0x10; // digest and signature cover from here
constexpr size_t tvn_fip_digest_offset = 0x3FE0;

// Image entries (BL30 to BL33) and info entries: 40 bytes each.
constexpr size_t tvn_fip_entries_offset = 0x20;
constexpr size_t tvn_fip_info_entries_offset = 0xC0;
constexpr size_t tvn_fip_entry_size = 40;
constexpr size_t tvn_fip_entry_uuid = 0;    // 16 bytes
constexpr size_t tvn_fip_entry_offset = 16; // u64, from the FIP block's start
constexpr size_t tvn_fip_entry_length = 24; // u64
constexpr size_t tvn_fip_stage_count = 4;   // image entries
constexpr size_t tvn_fip_info_count = 5;    // info entries and stage info blocks

// Stage info blocks, one per image entry and a fifth that stays zero.
constexpr size_t tvn_fip_info_blocks_offset = 0x188;
constexpr size_t tvn_fip_info_block_size = 0x468;
constexpr size_t tvn_info_load = 0x08;     // 32 bytes of load information
constexpr size_t tvn_info_key_bits = 0x28; // u32 256 when keyed
constexpr size_t tvn_info_aes_key = 0x2C;  // 32 bytes, then the 16-byte IV
constexpr size_t tvn_info_vkey = 0x5C;     // the stage signer's verifier key
constexpr uint32_t tvn_info_key_bits_value = 256;

// DDR firmware table and its 64-byte entries.
constexpr size_t tvn_fip_ddr_magic_offset = 0x1790; // "@DFM"
constexpr size_t tvn_fip_ddr_count_offset = 0x1794; // u16
constexpr size_t tvn_fip_ddr_entries_offset = 0x17A0;
constexpr size_t tvn_ddr_entry_size = 64;
constexpr size_t tvn_ddr_max_entries = 10;
constexpr size_t tvn_ddr_entry_offset = 8;  // u32 block offset of the payload
constexpr size_t tvn_ddr_entry_length = 12; // u32 padded payload size
constexpr size_t tvn_ddr_entry_digest = 32; // SHA-256 of the padded payload

// DDR firmware blob (input): digest of bytes 32 to the end, the 64-byte
// header that becomes the table entry, the payload.
constexpr size_t tvn_ddr_blob_header = 32;
constexpr size_t tvn_ddr_blob_payload = 96;

// Load information: three u64 words and two u32 words.
constexpr size_t tvn_load_info_size = 32;
struct tvn_load_info {
    uint64_t w1, w2, w3;
    uint32_t w4, w5;
};

// Stages of the image entries, in package order.
enum : int { tvn_boot_bl30 = 0, tvn_boot_bl31, tvn_boot_bl32, tvn_boot_bl33 };

// Default load information of bootmk3, and of the bootsig reassembly.
extern const tvn_load_info tvn_boot_make_defaults[tvn_fip_stage_count];
extern const tvn_load_info tvn_boot_sig_defaults[tvn_fip_stage_count];

// Signed stage file as the package takes it (the BL3x signer's output): an
// optional stage header, the key prefix (its verifier key at 88), the
// signature header and the payload. BL30 is placed without its signature
// header.

// USB BL2 marker at package offset 0: "BL2U", u32 offset of the LZ4C
// header, u32 size of the USB part, "BL2U".
constexpr size_t tvn_usb_marker_size = 16;
constexpr size_t tvn_usb_marker_at = 4;
constexpr size_t tvn_usb_marker_length = 8;
constexpr size_t tvn_usb_marker_magic2 = 12;
constexpr size_t tvn_usb_bl2_max = 65536;

// A new FIP block: zero, the table of contents, "@DFM" with no entry.
void tvn_fip_init(uint8_t fip[tvn_fip_size]);

// Writes the table of contents' name and serial.
void tvn_fip_put_toc(uint8_t fip[tvn_fip_size]);

// Checks a DDR firmware blob and adds its table entry and padded payload:
// the entry's payload offset is *running, which grows by the padded size.
// 19832 (with its message) for a blob without "@DFM" at 32 or under 96
// bytes, 19825 (with its message) for a wrong digest; `name` is the value
// that the messages show. `payloads` receives the padded payload. The 0.10
// build leaves a blob without the magic or with a wrong digest out: 0,
// nothing added, no message.
int tvn_fip_add_ddr(uint8_t fip[tvn_fip_size], const std::vector<uint8_t>& blob, const char* name,
                    uint64_t* running, std::vector<uint8_t>& payloads);

// The placement of BL30 to BL33 into a package. stages[k] is the signed
// stage file of stage k, or null for an absent stage.
struct tvn_stage_placement {
    const std::vector<uint8_t>* stages[tvn_fip_stage_count] = {};
    const tvn_load_info* defaults = tvn_boot_make_defaults;
    bool keyed = false;               // 256 at +0x28 of present stages
    const uint8_t* aes_key = nullptr; // 32 bytes at +0x2C of present stages, or none
    // The marks are looked for in files of the user's; files that the
    // signers just made may be encrypted behind their key prefix.
    bool check_marks = true;
};

// True when the bytes form a signed stage file that the package can take:
// long enough for its skip (BL30's includes its signature header) and, with
// check_marks, "@KEY" at the key prefix and "@TVN" in the signature header
// (0.10, whose keyed stages are encrypted there: "@KEY" alone).
bool tvn_stage_file_ok(const std::vector<uint8_t>& file, int stage, bool check_marks);

// Writes the image entries, the info entries and the stage info blocks, and
// appends each present stage's data to `package`. `running` is the block
// offset at which the first stage lands (the package's size less 65536).
// 0, or -1 when a stage file does not pass tvn_stage_file_ok.
int tvn_fip_place_stages(uint8_t fip[tvn_fip_size], const tvn_stage_placement& placement,
                         uint64_t running, std::vector<uint8_t>& package);

// Protects the block: unkeyed (rsa null) the SHA-256 of 0x10 to 0x3FDF at
// 0x3FE0; keyed, the PKCS#1 v1.5 signature of the SHA-256 of 0x10 to
// 0x4000 - L - 1 in the last L bytes, then, when aes_key is given, the
// whole block AES-256-CBC encrypted with it and a zero IV. 0, or -1 when
// the signature cannot be made or does not verify.
int tvn_fip_protect(uint8_t fip[tvn_fip_size], mbedtls_rsa_context* rsa, const uint8_t* aes_key);

// Appends the USB part (LZ4C header and LZ4 data padded to 16) of a USB BL2
// image to an unkeyed package and writes the marker. 0, or -1 when it
// cannot be compressed (the package is then unchanged).
int tvn_boot_append_usb(std::vector<uint8_t>& package, const std::vector<uint8_t>& usb_bl2);

// True when the path may take an output: nothing, a regular file or a
// symlink stands there.
bool tvn_boot_output_name_ok(const std::string& path);

// The signing key of a package: any key file that loads; the package AES
// key is the same bytes' last 32 (the key file is read once).
struct tvn_boot_key {
    bool keyed = false;
    tvn_rsa_owner rsa;
    uint8_t aes_key[32] = {};
    tvn_boot_key() = default;
    tvn_boot_key(const tvn_boot_key&) = delete;
    tvn_boot_key& operator=(const tvn_boot_key&) = delete;
    ~tvn_boot_key();
};

// Leaves the key unkeyed when the path is null or the file does not load.
void tvn_boot_key_load(const char* path, tvn_boot_key& key);
