// efsgen and efsgen3: the 512-byte eFuse pattern of secure boot (root key
// hash, AES key, optionally a second package's), stored protected.
#pragma once

#include <cstddef>
#include <cstdint>

// Fields of the pattern that efsgen writes; every other byte is zero.
constexpr size_t tvn_efuse_aes_key_offset = 32;    // 32 bytes
constexpr size_t tvn_efuse_m4_aes_key_offset = 80; // 16 bytes: half the m4 key
constexpr size_t tvn_efuse_m4_aes_key_size = 16;
constexpr size_t tvn_efuse_feature0_offset = 160;
constexpr size_t tvn_efuse_feature1_offset = 165;
constexpr size_t tvn_efuse_feature2_offset = 176;
constexpr size_t tvn_efuse_feature3_offset = 178;
constexpr size_t tvn_efuse_root_hash_offset = 320;    // 32 bytes
constexpr size_t tvn_efuse_m4_root_hash_offset = 352; // 32 bytes
constexpr size_t tvn_efuse_hash_size = 32;

// The sources of one pattern; null where absent.
struct tvn_efuse_sources {
    const uint8_t* root_hash = nullptr; // always present
    const uint8_t* aes_key = nullptr;   // 32 bytes
    const uint8_t* m4_root_hash = nullptr;
    const uint8_t* m4_aes_key = nullptr; // its first 16 bytes are taken
};

// Lays out the pattern: feature bytes 160 = 0x05, 165 = 0x07, 178 = 0x30
// and the root key hash at 320; with an AES key its bytes at 32, 160 |=
// 0x0A, 176 |= 0x0C; with the second package its root key hash at 352,
// 160 |= 0x10, 178 |= 0xC0, and its AES key's first half at 80, 160 |=
// 0x20, 176 |= 0x20.
void tvn_efuse_gen_pattern(const tvn_efuse_sources& sources, uint8_t pattern[512]);
