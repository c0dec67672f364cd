// Key info, key blobs and "@KEY" key records: the forms in which a public
// RSA key travels inside signed images, signed files and key matrices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/common/secret.h"

// Key record header ("@KEY"), integers little-endian.
constexpr size_t tvn_key_record_header_size = 48;
constexpr size_t tvn_key_rec_magic_offset = 0;        // "@KEY"
constexpr size_t tvn_key_rec_size_offset = 4;         // u32 record size
constexpr size_t tvn_key_rec_version_offset = 8;      // byte, 1
constexpr size_t tvn_key_rec_type_offset = 9;         // byte key type
constexpr size_t tvn_key_rec_header_size_offset = 10; // u16, 48
constexpr size_t tvn_key_rec_tag_offset = 12;         // "R2SA", "R2HA", ...
constexpr size_t tvn_key_rec_item_count_offset = 16;  // byte
constexpr size_t tvn_key_rec_item_size_offset = 17;   // byte, 8
constexpr size_t tvn_key_rec_base_offset = 20;        // u16 blob offset in the container
constexpr size_t tvn_key_rec_blob_size_offset = 22;   // u16 blob length
constexpr size_t tvn_key_rec_data_offset = 24;        // u16 data part offset in the container
constexpr size_t tvn_key_rec_data_size_offset = 26;   // u16 data part length
constexpr size_t tvn_key_rec_time_offset = 32;        // 16 digits, no terminator
constexpr size_t tvn_key_rec_time_size = 16;
constexpr size_t tvn_key_rec_hash_offset = 16; // hash records: the key hash, 32 bytes
constexpr size_t tvn_key_hash_size = 32;

// Key types of byte 9.
constexpr uint8_t tvn_key_type_none = 0;
constexpr uint8_t tvn_key_type_rsa1024 = 1; // 2: 2048, 3: 4096, 4: 8192 bits
constexpr uint8_t tvn_key_type_hash_first = 5;
constexpr uint8_t tvn_key_type_hash_last = 8;

// Current key blob: five 8-byte item headers, then N, E, R^2 mod N, n0inv
// and the word count. Its data part is the verifier key.
constexpr size_t tvn_key_blob_size = 1076;
constexpr size_t tvn_key_item_header_size = 8;
constexpr size_t tvn_key_blob_items = 5;
constexpr size_t tvn_verifier_key_size = 1036;
constexpr size_t tvn_key_record_size = tvn_key_record_header_size + tvn_key_blob_size; // 1124

// Verifier key fields (offsets within the data part).
constexpr size_t tvn_vkey_n_offset = 0;
constexpr size_t tvn_vkey_e_offset = 512;
constexpr size_t tvn_vkey_rr_offset = 516;
constexpr size_t tvn_vkey_n0inv_offset = 1028;
constexpr size_t tvn_vkey_words_offset = 1032;

// Key info item types.
constexpr uint16_t tvn_key_item_n = 1;
constexpr uint16_t tvn_key_item_e = 2; // also the word count, last item of the current info
constexpr uint16_t tvn_key_item_rr = 9;
constexpr uint16_t tvn_key_item_n0inv = 13;

constexpr size_t tvn_key_item_data_size = 1024;

// One key info item: its blob header fields and its data.
struct tvn_key_info_item {
    uint16_t type = 0;
    uint16_t offset = 0; // of the data within the blob
    uint16_t length = 0; // of the data in the blob
    uint8_t data[tvn_key_item_data_size] = {};
};

// Clears a record header and sets magic "@KEY", record size 48, version 1
// and header size 48, as the record builders expect it.
void tvn_key_record_header_init(uint8_t header[48]);

// Current key info (five items) of a key file: 4680-byte block file,
// 6976-byte user key package or 1696-byte short file. Returns the key type
// 1 to 3, or 0 when no key info can be made; the blob length (1076) goes to
// *blob_length when given. The items must be cleared by the caller.
int tvn_create_key_info_from_file_x(const char* path, tvn_key_info_item info[5],
                                    size_t* blob_length);
int tvn_create_key_info_from_bytes_x(const uint8_t* key_file, size_t key_size,
                                     tvn_key_info_item info[5], size_t* blob_length);

// Older key info (N and E, two items) of a key file; the same sizes and key
// types. The private exponent is never part of it.
int tvn_create_key_info_from_file(const char* path, tvn_key_info_item info[2], size_t* blob_length);
int tvn_create_key_info_from_bytes(const uint8_t* key_file, size_t key_size,
                                   tvn_key_info_item info[2], size_t* blob_length);

// Current key record. `header` was set up by tvn_key_record_header_init.
// hash_flag 0: fills the header, writes the blob to `blob` and returns its
// length (1076), which the caller appends behind the header; `base` is the
// blob's offset within the enclosing container. hash_flag 1: the header
// becomes a hash record (key type 5 to 7, the key hash at byte 16) and the
// result is 0. Failure: result 0 and key type 0 in the header.
int tvn_create_key_from_file_x(int hash_flag, const char* path, uint8_t* blob, size_t blob_capacity,
                               uint8_t* header, uint16_t base);
int tvn_create_key_from_bytes_x(int hash_flag, const uint8_t* key_file, size_t key_size,
                                uint8_t* blob, size_t blob_capacity, uint8_t* header,
                                uint16_t base);

// The older-scheme twins (blob of N and E, hash over N and E).
int tvn_create_key_from_file(int hash_flag, const char* path, uint8_t* blob, size_t blob_capacity,
                             uint8_t* header, uint16_t base);
int tvn_create_key_from_bytes(int hash_flag, const uint8_t* key_file, size_t key_size,
                              uint8_t* blob, size_t blob_capacity, uint8_t* header, uint16_t base);

// Reads a key file (at most max_size bytes) as far as its form is read
// (tvn_key_file_read) into a buffer that is wiped when it goes; 0, or -1
// when it cannot be read or is too large.
int tvn_read_key_file(const char* path, tvn_secret_bytes& out, int64_t max_size);

// The 16 digits of a record's time stamp, local time and a random 0 to 63,
// with no terminator.
void tvn_key_time_stamp(uint8_t out[16]);

// Key hash (SHA-256 of the verifier key) of a key file: 0, or -1 when the
// file gives no key record.
int tvn_key_hash_from_file_x(const char* path, uint8_t hash[32]);
int tvn_key_hash_from_bytes_x(const uint8_t* key_file, size_t key_size, uint8_t hash[32]);
