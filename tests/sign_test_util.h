// Helpers of the signing tests: independent checks of signed images with
// openssl and python3, and a ready key chain (signed key matrix, package).
#pragma once

#include "tests/test_util.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

uint32_t tvn_le32(const std::vector<uint8_t>& b, size_t at);
uint16_t tvn_le16(const std::vector<uint8_t>& b, size_t at);
std::vector<uint8_t> tvn_slice(const std::vector<uint8_t>& b, size_t at, size_t n);

// Copies a file (fixtures must not be changed in place).
void tvn_copy_file(const std::string& from, const std::string& to);

// True when openssl verifies `sig` as the RSA PKCS#1 v1.5 SHA-256
// signature of `data` under the PEM public key.
bool tvn_openssl_verify(const std::string& pub_pem, const std::vector<uint8_t>& sig,
                        const std::vector<uint8_t>& data, const std::string& dir);

// The verifier key (N, E, R^2 mod N, n0inv, word count; 1036 bytes) of a
// block key file, computed by python3 from the file's N and E.
std::vector<uint8_t> tvn_python_verifier_key(const std::string& key_file, const std::string& dir);

// The bytes that the signature of the signed image at `at` of a file
// covers, read from its header (64 header bytes, then hash start to the
// end of the hashed range).
std::vector<uint8_t> tvn_image_signed_bytes(const std::vector<uint8_t>& file, size_t at);

// A 1920-byte short key file cut from a whole key file: it loads as a key
// but yields no key record.
std::vector<uint8_t> tvn_short_key_file(const std::vector<uint8_t>& ned);

// Root key R and user key U copied into dir, the signed key matrix M made
// by keysig3, the AES key file A and the package P made by keybnd3.
struct tvn_key_chain {
    std::string root, root_pub_pem, user, user_pub_pem, matrix, aes, package;
};
tvn_key_chain tvn_make_key_chain(const tvn_temp_dir& dir, uint32_t root_bits, uint32_t user_bits);

// The directory the stage signers' refusal tables run in: a 1024-bit key
// chain, the user key's public file "user.nex", the short key file
// "short.ned", a 2264-byte "noise.kmx" that is no key matrix, and an
// earlier "out.bin" that every refusal must leave as it was.
tvn_key_chain tvn_make_signer_refusal_dir(const tvn_temp_dir& dir);

// One refusal of a command table: the arguments, the expected code and
// what is expected on standard output before the failure line.
struct tvn_refusal_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};
void PrintTo(const tvn_refusal_case& c, std::ostream* os);

// Runs the program (or the given test copy) with `args` in dir and expects
// a refusal: exit status (code's low eight bits), `message` then the
// failure line on standard output, and every file of the directory as it
// was before.
void tvn_expect_refusal(const tvn_temp_dir& dir, const std::vector<std::string>& args, int code,
                        const std::string& message, const char* program = nullptr);
