// mkpsd and mkcusid: eFuse patterns that carry a salted password digest or
// a customer identifier. Both are plain 512-byte patterns, written 0600.
#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include <mbedtls/sha256.h>

namespace {

constexpr size_t k_pattern_size = 512;
constexpr size_t k_line_mask = 12; // u32: the 16-byte lines that hold the value

// The password message of one round: the previous digest, the password,
// the salt.
constexpr size_t k_password_length = 16;
constexpr size_t k_digest_size = 28; // SHA-224
constexpr size_t k_salt_size = 4;
constexpr size_t k_message_password = 28;
constexpr size_t k_message_salt = 44;
constexpr size_t k_message_size = 48;
constexpr size_t k_stored_size = 32; // the last digest, then the salt
constexpr int k_rounds = 32;

struct password_form {
    const char* word;
    uint32_t line_mask;
    size_t stored_at;
    bool jtag, usb, scan;
};

// Feature bits, counted from pattern byte 0.
constexpr unsigned k_bit_jtag = 52;
constexpr unsigned k_bit_usb = 65;
constexpr unsigned k_bit_scan = 51;

const password_form k_forms[] = {
    {"jtag", 0x300, 128, true, false, false},
    {"usb", 0x300, 128, false, true, false},
    {"scan", 0xC00, 160, false, false, true},
    {"jtagusb", 0x300, 128, true, true, false},
};

// The two options that begin with "o" carry different tags, so that "--o"
// is ambiguous.
const struct option k_password_options[] = {
    {"password", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '1'},
    {"option", required_argument, nullptr, '0'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_opt_password = 0, k_opt_output = 1, k_opt_option = 2, k_password_slots = 3 };

constexpr int k_code_no_password = 8442;
constexpr int k_code_password_length = 8447;
constexpr int k_code_no_option = 8462;
constexpr int k_code_bad_option = 8466;
constexpr int k_code_password_no_output = 8533;
constexpr int k_code_password_write = 8539;

const struct option k_customer_options[] = {
    {"customerid", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '1'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_opt_customer_id = 0, k_opt_customer_output = 1, k_customer_slots = 2 };

constexpr size_t k_customer_id_at = 264;
constexpr size_t k_customer_id_size = 8;
constexpr uint32_t k_customer_line_mask = 0x10000;
constexpr size_t k_hex_form_min = 3;
constexpr size_t k_hex_form_max = 18; // "0x" and 16 digits
// The check takes 4 characters although its message says 5.
constexpr size_t k_string_form_min = 4;

constexpr int k_code_no_customer_id = 8630;
constexpr int k_code_bad_customer_id = 8635;
constexpr int k_code_customer_no_output = 8653;
constexpr int k_code_customer_write = 8659;

void set_bit(uint8_t* pattern, unsigned bit) {
    pattern[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// Writes a plain pattern through a temporary file; it holds key-like
// material, so 0600.
int write_pattern(const char* path, const uint8_t* pattern, int code) {
    return tvn_write_output_file(path, pattern, k_pattern_size, true) == 0 ? 0 : code;
}

// The stored value: SHA-224 over 28 digest bytes (zero at first), the
// password and the salt, 32 rounds; then the salt again.
int password_digest(const char* password, const uint8_t salt[k_salt_size],
                    uint8_t stored[k_stored_size]) {
    uint8_t message[k_message_size] = {};
    uint8_t digest[32] = {}; // SHA-224 fills 28 of them
    tvn_wipe_guard wipe_message{message, sizeof message};
    tvn_wipe_guard wipe_digest{digest, sizeof digest};
    memcpy(message + k_message_password, password, k_password_length);
    memcpy(message + k_message_salt, salt, k_salt_size);
    for (int round = 0; round < k_rounds; ++round) {
        memcpy(message, digest, k_digest_size);
        if (mbedtls_sha256_ret(message, sizeof message, digest, 1) != 0)
            return -1;
    }
    memcpy(stored, digest, k_digest_size);
    memcpy(stored + k_digest_size, salt, k_salt_size);
    return 0;
}

} // namespace

int tvn_mk_password(int argc, char** argv) {
    const char* options[k_password_slots] = {};
    if (tvn_parse_options(argc, argv, k_password_options, options) != 0)
        return -1;
    const char* password = options[k_opt_password];
    if (password == nullptr)
        return k_code_no_password;
    if (strlen(password) != k_password_length) {
        printf("tvn log : Invalid password ! [16 chars]\n");
        return k_code_password_length;
    }
    if (options[k_opt_option] == nullptr)
        return k_code_no_option;
    const password_form* form = nullptr;
    for (const password_form& f : k_forms)
        if (strcmp(options[k_opt_option], f.word) == 0)
            form = &f;
    if (form == nullptr)
        return k_code_bad_option;

    uint8_t salt[k_salt_size];
    put_u32_le(salt, tvn_random_u32());
    tvn_u8_printf(salt, sizeof salt);
    uint8_t stored[k_stored_size] = {};
    tvn_wipe_guard wipe_stored{stored, sizeof stored};
    // The stored value is not shown: it is a password verifier, and build
    // logs keep what the tool prints.
    if (password_digest(password, salt, stored) != 0)
        return -1;

    if (options[k_opt_output] == nullptr)
        return k_code_password_no_output;
    uint8_t pattern[k_pattern_size] = {};
    tvn_wipe_guard wipe_pattern{pattern, sizeof pattern};
    put_u32_le(pattern + k_line_mask, form->line_mask);
    if (form->jtag)
        set_bit(pattern, k_bit_jtag);
    if (form->usb)
        set_bit(pattern, k_bit_usb);
    if (form->scan)
        set_bit(pattern, k_bit_scan);
    memcpy(pattern + form->stored_at, stored, sizeof stored);
    return write_pattern(options[k_opt_output], pattern, k_code_password_write);
}

int tvn_mk_customer_id(int argc, char** argv) {
    const char* options[k_customer_slots] = {};
    if (tvn_parse_options(argc, argv, k_customer_options, options) != 0)
        return -1;
    const char* id = options[k_opt_customer_id];
    if (id == nullptr)
        return k_code_no_customer_id;
    const size_t length = strlen(id);
    unsigned long long number = 0;
    if (length >= k_hex_form_min && length <= k_hex_form_max && id[0] == '0' &&
        (id[1] == 'x' || id[1] == 'X'))
        number = strtoull(id, nullptr, 16); // stops at the first non-digit
    if (number == 0 && (length < k_string_form_min || length > k_customer_id_size)) {
        printf("tvn log : Invalid customer ID  ! [5-8 chars]\n");
        return k_code_bad_customer_id;
    }
    if (options[k_opt_customer_output] == nullptr)
        return k_code_customer_no_output;

    uint8_t pattern[k_pattern_size] = {};
    put_u32_le(pattern + k_line_mask, k_customer_line_mask);
    if (number != 0) {
        for (size_t i = 0; i < k_customer_id_size; ++i)
            pattern[k_customer_id_at + i] = static_cast<uint8_t>(number >> (8 * i));
    } else {
        memcpy(pattern + k_customer_id_at, id, length);
    }
    return write_pattern(options[k_opt_customer_output], pattern, k_code_customer_write);
}
