// The user key package: the user's key file, the signed key matrix that
// lists it, and the AES key, 6976 bytes.
#pragma once

#include "tool/keys/rsa_key_file.h"

#include <cstddef>

// Layout of the tvn_key_package_size bytes.
constexpr size_t tvn_key_package_key_file = 0;      // tvn_key_file_size bytes
constexpr size_t tvn_key_package_key_matrix = 4680; // the signed key matrix, 2264 bytes
constexpr size_t tvn_key_package_aes_key = 6944;
constexpr size_t tvn_key_package_aes_key_size = 32;

// Tells a package of the current scheme from an older one. With
// current_flag set, 0 for a current package; clear, 0 for an older one.
// Otherwise a code (10514, 10526, 10566, 10575, 10580).
int tvn_key_blob_check(const char* package, int current_flag);
