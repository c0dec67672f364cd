// The "@KMX" key matrix: four hash records of trusted keys, and the readers
// of the root and user halves of a signed key matrix.
#pragma once

#include <cstddef>
#include <cstdint>

// Key matrix layout, integers little-endian.
constexpr size_t tvn_key_matrix_size = 208;
constexpr size_t tvn_kmx_magic_offset = 0;       // "@KMX"
constexpr size_t tvn_kmx_version_offset = 4;     // byte, 1
constexpr size_t tvn_kmx_header_size_offset = 6; // u16, 16
constexpr size_t tvn_kmx_total_size_offset = 8;  // u32
constexpr size_t tvn_kmx_count_offset = 12;      // byte, 4
constexpr size_t tvn_kmx_entry_size_offset = 13; // byte, 48
constexpr size_t tvn_kmx_entries_offset = 16;
constexpr size_t tvn_kmx_header_size = 16;
constexpr size_t tvn_kmx_entry_size = 48;
constexpr size_t tvn_kmx_entry_count = 4;
constexpr uint32_t tvn_kmx_max_total_size = 16384;

// The root and user key matrices stand at the end of a signed key matrix
// (2264 bytes) or of the bare 416-byte pair.
constexpr size_t tvn_key_matrix_pair_size = 416;
constexpr size_t tvn_signed_key_matrix_size = 2264;
constexpr size_t tvn_root_key_matrix_offset = 1848; // in the signed key matrix
constexpr size_t tvn_user_key_matrix_offset = 2056;

// Half selectors: only the lowest bit counts.
constexpr int tvn_kmx_half_user = 0;
constexpr int tvn_kmx_half_root = 1;

// Clears a 208-byte matrix and writes its header: "@KMX", version 1,
// header size 16, total size 208, four entries of 48 bytes.
void tvn_key_matrix_header_init(uint8_t matrix[208]);

// SHA-256 of the four entry hashes of the chosen half of a signed key matrix
// at the start of `buf` (half 1: the root key hash). 0, or 981 (no buffer,
// or fewer than 2264 bytes), 988, 993, 997, 1001, 1006, 1010, 1014, 1018.
int tvn_load_sha2_from_keymax(const uint8_t* buf, size_t size, uint8_t out[32], int half);

// 0 when the key hash of the key file's whole key is one of the entries of
// the chosen half of a key matrix file (416 or 2264 bytes); *index (when
// given) receives the entry. Codes 3375, 3380, 3384, 3393, 3415, 3421, 3454.
int tvn_sig_key_check_v3(const char* matrix_path, const char* key_path, int half, int* index);
// The same from the bytes of both files, from the size check on.
int tvn_sig_key_check_v3_bytes(const uint8_t* matrix_file, size_t matrix_size,
                               const uint8_t* key_file, size_t key_size, int half, int* index);

// Older-scheme twins: codes 3279, 3284, 3288, 3297, 3319, 3325, 3353.
int tvn_sig_key_check(const char* matrix_path, const char* key_path, int half);
int tvn_sig_key_check_bytes(const uint8_t* matrix_file, size_t matrix_size, const uint8_t* key_file,
                            size_t key_size, int half);

// 0 when an entry of the matrix carries the key hash, else -1 (also for an
// entry count above 4).
int tvn_key_match_check(const uint8_t* matrix, size_t size, const uint8_t hash[32]);

// 0 when the matrix header is valid, else -1. The third argument is unused.
int tvn_kv_verify_key_matrix(const uint8_t* matrix, size_t size, int unused);
