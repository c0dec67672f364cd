// RSA key files: the block forms (NED, NEX, NXD and the short N-E-D cuts),
// the user key package's key, the TXT form and the PEM form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool/common/fileio.h"
#include "tool/common/secret.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

// One key block: a little-endian number, its 32-bit word count, a zero word.
constexpr size_t tvn_key_block_size = 552;
constexpr size_t tvn_key_block_value_size = 544;
constexpr size_t tvn_key_block_count_offset = 544;
constexpr size_t tvn_key_block_zero_offset = 548;
// The most 32-bit words a key block holds.
constexpr uint32_t tvn_key_block_max_words = 136;
constexpr size_t tvn_key_block_values = 8; // N, E, D, P, Q, DP, DQ, QP
constexpr size_t tvn_key_blocks_size = tvn_key_block_size * tvn_key_block_values; // 4416
constexpr size_t tvn_key_trailer_size = 264;
constexpr size_t tvn_key_file_size = tvn_key_blocks_size + tvn_key_trailer_size; // 4680
constexpr size_t tvn_key_package_size = 6976;
constexpr size_t tvn_key_short_size_1696 = 1696;
constexpr size_t tvn_key_short_size_1920 = 1920;
constexpr size_t tvn_key_short_blocks_size = 3 * tvn_key_block_size; // 1656: N, E, D

// Block order in a block key file.
enum : int {
    tvn_key_n = 0,
    tvn_key_e,
    tvn_key_d,
    tvn_key_p,
    tvn_key_q,
    tvn_key_dp,
    tvn_key_dq,
    tvn_key_qp,
};

// Value names in block order, as the TXT file spells them.
extern const char* const tvn_key_value_names[tvn_key_block_values];

// The key's eight numbers in block order.
void tvn_rsa_values(mbedtls_rsa_context* rsa, mbedtls_mpi* values[tvn_key_block_values]);

// Sets X to the little-endian value of buf[0, len); X is enlarged to the
// 64-bit words of the value's significant bytes and never shrinks.
int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t len);

// Reads a key file as far as the loader reads its form: a file of a block
// form's size (1696, 1920, 4680 or 6976 bytes) whole, any other file (the
// text form, eight lines of at most 1248 characters) up to its first 9984
// bytes, so that a huge file costs no more than a key does. The bytes are
// wiped when the buffer goes. 0, or -1 when the path is absent, the file
// cannot be read, or it is larger than max_size.
int tvn_key_file_read(const char* path, tvn_secret_bytes& out,
                      int64_t max_size = tvn_max_file_size);

// Loads the key file at path into an initialised context. 0; -1 when the
// path is absent, the file cannot be read, or a stored word count is out
// of range; or the library's code of the first TXT line that fails.
int tvn_kv_load_rsa_key_file(mbedtls_rsa_context* rsa, const char* path);
// The same rule on bytes in memory.
int tvn_kv_load_rsa_key_bytes(mbedtls_rsa_context* rsa, const uint8_t* data, size_t size);

// Reads the RSA section of a PEM key file; re-initialises the context.
// 0 or -1.
int tvn_n6_load_pem_key(mbedtls_rsa_context* rsa, const char* path);
// The same on the file's bytes.
int tvn_n6_load_pem_key_bytes(mbedtls_rsa_context* rsa, const std::vector<uint8_t>& file);

// Base64 with padding, no line breaks.
std::string Encrypt(const uint8_t* bytes, size_t length);
// Decodes the whole groups of four characters among the first `length`
// characters into out (replaced); a trailing "=" or "==" drops its bytes.
// Returns the number of bytes kept.
size_t Decrypt(const char* text, size_t length, std::vector<uint8_t>& out);

// Hex formatters of the TXT file. With `reverse` the bytes are taken from
// the last to the first. get_char: "\n", then "0x%02X," per byte and
// "0x%02X,\n" for every 16th. get_char_stream: "%02X" per byte when
// reversed, else "0x%02X,". Both give null, and write nothing, when the
// bytes or the output are absent or count is 0.
std::string* get_char(const uint8_t* bytes, size_t count, std::string* out, int reverse);
std::string* get_char_stream(const uint8_t* bytes, size_t count, std::string* out, int reverse);

// Writes the value lines, the C arrays and the warnings of a TXT key file
// from the eight key blocks (tvn_key_blocks_size bytes). 0 or -1.
int tvn_rsa_gen_txt(const uint8_t* blocks, FILE* f);

// Fills a key block with X: its little-endian bytes, zero up to its word
// count × 4, random filler to the end of the value field, the word count
// and a zero word. 0, or -1 when X does not fit.
int tvn_key_block_put(const mbedtls_mpi* X, uint8_t* block);

// True when the block form reloads the key whole: it reads D over N's word
// count and the CRT values over half of it, so each must fill those words.
bool tvn_key_fits_block_form(const mbedtls_rsa_context* rsa);

// Word count stored in a key block.
uint32_t tvn_key_block_words(const uint8_t* block);

// Kind names of the key files.
extern const char* const tvn_kind_ned;
extern const char* const tvn_kind_nex;
extern const char* const tvn_kind_nxd;
extern const char* const tvn_kind_txt;

// The trailer label: with the exponent for NED and NEX, without for NXD.
std::string tvn_key_trailer_label(int bits, uint32_t exponent, const char* kind,
                                  bool with_exponent);

// Fills a trailer: the name (cut so that it, the label and their two NUL
// bytes fit), the label, random filler to the end.
void tvn_key_trailer_put(uint8_t* trailer, const std::string& name, const std::string& label);

// The PKCS#1 DER that the PEM key file carries, at the fixed widths.
// 0; or -1 with *bad_width set to the width in bytes of a value that has
// no header form.
int tvn_rsa_pem_der(mbedtls_rsa_context* rsa, std::vector<uint8_t>& der, size_t* bad_width);

// The marker lines of the PEM key file's sections.
std::string tvn_pem_begin(const char* label);
std::string tvn_pem_end(const char* label);
extern const char* const tvn_pem_rsa_label;
extern const char* const tvn_pem_aes_label;
extern const char* const tvn_pem_help_label;
