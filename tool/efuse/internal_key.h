// The internal key: the installation's 2048-bit RSA key pair that protects
// eFuse patterns. It is a setting, read at run time from one file whose path
// is fixed when the program is built; no key value is built in.
#pragma once

#include <string>

#include <mbedtls/rsa.h>

// Result of every refusal to load the internal key.
constexpr int tvn_internal_key_refused = 6981;
constexpr unsigned tvn_internal_key_bits = 2048;

// The path of the internal key file, fixed at build time.
const char* tvn_internal_key_path();

// Loads the key file at path into an initialised context: text beginning
// "-----BEGIN" as a PEM key file, else a 4680-byte block key file. 0, or
// 6981 when the file is missing, not a regular file, unreadable, readable
// or writable by group or others, or not a whole consistent key with N of
// exactly 2048 bits and E odd and at least 3. On failure the context is
// emptied.
int tvn_kv_load_key_internal_file(mbedtls_rsa_context* rsa, const char* path);

// The same on the installation's internal key file.
int tvn_kv_load_key_internal(mbedtls_rsa_context* rsa);

// True when path names the internal key file itself, an input of every
// command that protects or restores, which no output may replace.
bool tvn_is_internal_key_file(const std::string& path);
