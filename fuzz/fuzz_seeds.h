// Seeds of the fuzz entry points: real key files, key records and key
// matrices made by the tool's own routines from small generated keys, so
// that mutations start next to what the parsers accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct tvn_fuzz_seed {
    std::vector<uint8_t> bytes;
    // Offsets of length and count fields worth stomping.
    std::vector<size_t> fields;
};

// Supplied by each entry point file: its seeds, in its input layout.
void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds);

// Whole 1024-bit key, 4680-byte block file (NED); `id` picks one of a few.
const std::vector<uint8_t>& tvn_fuzz_key_ned(int id = 0);
// The same key's public (NEX) and no-exponent (NXD) block files.
std::vector<uint8_t> tvn_fuzz_key_nex(int id = 0);
std::vector<uint8_t> tvn_fuzz_key_nxd(int id = 0);
// The same key cut to the short forms (N, E, D and the rest of the file).
std::vector<uint8_t> tvn_fuzz_key_short(size_t size, int id = 0);
// The TXT and PEM forms of the same key.
std::vector<uint8_t> tvn_fuzz_key_txt(int id = 0);
std::vector<uint8_t> tvn_fuzz_key_pem(int id = 0);
// A current-scheme key record (header and blob) of the key.
std::vector<uint8_t> tvn_fuzz_key_record(int id = 0);
// The 1036-byte verifier key of the key.
std::vector<uint8_t> tvn_fuzz_verifier_key(int id = 0);
// A 208-byte key matrix listing keys 0 and 1 (current scheme hashes).
std::vector<uint8_t> tvn_fuzz_key_matrix();
// The 416-byte root and user pair and the 2264-byte signed key matrix.
std::vector<uint8_t> tvn_fuzz_key_matrix_pair();
std::vector<uint8_t> tvn_fuzz_signed_key_matrix();

// Word count offsets of the eight blocks of a block key file.
std::vector<size_t> tvn_fuzz_key_block_fields(size_t base, size_t file_size);
// The numbers of a key record header worth stomping.
std::vector<size_t> tvn_fuzz_key_record_fields(size_t base);
// The numbers of a key matrix header and its entry headers.
std::vector<size_t> tvn_fuzz_key_matrix_fields(size_t base);
