// The signed key matrix: 16 zero bytes, then a signed image whose payload
// is the root key matrix and the user key matrix, signed with a root key.
#pragma once

#include "tool/keys/key_matrix.h"

#include <cstddef>
#include <cstdint>

// Within the tvn_signed_key_matrix_size bytes; the pair of key matrices is
// the image's payload, at its end.
constexpr size_t tvn_signed_key_matrix_lead = 16; // zero; stage signers put random bytes here
constexpr size_t tvn_signed_key_matrix_image_size = 2248;
// The signer's word count (32, 64 or 128): blob offset 1072 of its key record.
constexpr size_t tvn_signed_key_matrix_signer_words = 1712;

// The key matrix road of keysig and keysig3 over their option array
// (rkey1-4, ukey1-4, skey, output, level): 0, -1 or a key lookup code.
int tvn_key_max_sig_v3(const char** options);

// Signs the pair of key matrices with the signing key (its file's bytes)
// and writes the signed key matrix to `output`: 0, -1 or a key lookup code.
int tvn_signature_file_fix_v3(const uint8_t* pair, size_t pair_size, const uint8_t* signing_key,
                              size_t signing_key_size, const char* output);
