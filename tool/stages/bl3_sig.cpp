// bl3sig and bl3sig3: sign a later boot stage behind the signer's key
// prefix and the 656-byte BL3x signature header.
#include "tool/stages/bl3_sig.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/handlers.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

constexpr int k_code_bl3sig_args = 18484;
constexpr int k_code_bl3sig_input = 18512;
constexpr int k_code_bl3sig3_args = 18981;
constexpr int k_code_bl3sig3_input = 19008;
constexpr int k_code_no_input = 18570;
constexpr int k_code_no_type = 18817;
constexpr int k_code_bad_type = 18843;
constexpr int k_code_empty = tvn_bl3enc_empty; // nothing behind the stage prefix
constexpr int k_code_input_read = 18575;
constexpr int k_code_output = 18581; // cannot be written, or is the input or a key file
constexpr int k_code_sign = 18589;   // no signature, or it does not verify
constexpr int k_code_compress = 18594;
constexpr int k_code_encrypt = 18599;
constexpr int k_min_argc = 4;

const struct option k_bl3sig_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"userkey", required_argument, nullptr, '2'},
    {"output", required_argument, nullptr, '3'},
    {"skipsector", required_argument, nullptr, '4'},
    {"level", required_argument, nullptr, '5'},
    {"type", required_argument, nullptr, '6'},
    {"compress", required_argument, nullptr, '7'},
    {nullptr, 0, nullptr, 0},
};

// bl3sig3 has no compress option.
const struct option k_bl3sig3_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"userkey", required_argument, nullptr, '2'},
    {"output", required_argument, nullptr, '3'},
    {"skipsector", required_argument, nullptr, '4'},
    {"level", required_argument, nullptr, '5'},
    {"type", required_argument, nullptr, '6'},
    {nullptr, 0, nullptr, 0},
};

struct stage_uuid {
    const char* word;
    uint8_t bytes[16];
};

// The FIP UUIDs in their stored form: u32, u16, u16 little-endian, then
// eight bytes in order.
constexpr stage_uuid k_uuids[] = {
    {"bl30",
     {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82,
      0x13}},
    {"bl301",
     {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab,
      0xcd}},
    {"bl31",
     {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46, 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a,
      0x00}},
    {"bl32",
     {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e,
      0x38}},
    {"bl33",
     {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6,
      0xe4}},
};

constexpr uint8_t k_stage_magic[8] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};
constexpr uint8_t k_sig_magic[4] = {'@', 'T', 'V', 'N'};
constexpr size_t k_sector = 512;

// Load information of the stage prefix, in the order of the stage header.
constexpr size_t k_prefix_load_a = 8;  // u64
constexpr size_t k_prefix_load_b = 16; // u64
constexpr size_t k_prefix_load_c = 32; // u64
constexpr size_t k_prefix_load_d = 24; // u32
constexpr size_t k_prefix_load_e = 40; // u32

// The signing key: userkey when given, else tvnuserkey.
const char* key_path(const char** options) {
    return options[tvn_bl3_opt_userkey] != nullptr ? options[tvn_bl3_opt_userkey]
                                                   : options[tvn_bl3_opt_tvnuserkey];
}

struct signer {
    bool keyed = false;
    tvn_secret_bytes key_file;
    tvn_rsa_owner rsa;
    size_t sig_length = 0;
    uint8_t prefix[tvn_key_prefix_size] = {};
};

// Keyed when the key file exists. The key prefix describes the key that
// signs, so that a reader of the prefix can check the signature.
int load_signer(const char** options, signer& s) {
    const char* path = key_path(options);
    if (path == nullptr || !tvn_exists(path)) {
        tvn_key_record_header_init(s.prefix);
        return 0;
    }
    s.keyed = true;
    if (tvn_read_key_file(path, s.key_file, tvn_max_file_size) != 0)
        return -1;
    // The prefix first: its key record loads the key into a context of its
    // own, which clears the key-format flag that the signer's context sets.
    int prefix_rc =
        tvn_key_prefix_build(s.key_file.bytes.data(), s.key_file.bytes.size(), s.prefix);
    int rc =
        tvn_kv_load_rsa_key_bytes(&s.rsa.ctx, s.key_file.bytes.data(), s.key_file.bytes.size());
    if (rc != 0)
        return rc;
    if (!tvn_rsa_block_key_ok(&s.rsa.ctx) || prefix_rc != 0)
        return -1;
    s.sig_length = mbedtls_rsa_get_len(&s.rsa.ctx);
    return 0;
}

void put_stage_header(const uint8_t* stage_prefix, uint8_t* h) {
    memset(h, 0, tvn_bl3_stage_header_size);
    memcpy(h + tvn_bl3_sh_magic, k_stage_magic, sizeof k_stage_magic);
    put_u32_le(h + tvn_bl3_sh_size, static_cast<uint32_t>(tvn_bl3_stage_header_size));
    uint8_t* load = h + tvn_bl3_sh_load;
    put_u64_le(load, get_u64_le(stage_prefix + k_prefix_load_a));
    put_u64_le(load + 8, get_u64_le(stage_prefix + k_prefix_load_b));
    put_u64_le(load + 16, get_u64_le(stage_prefix + k_prefix_load_c));
    put_u32_le(load + 24, get_u32_le(stage_prefix + k_prefix_load_d));
    put_u32_le(load + 28, get_u32_le(stage_prefix + k_prefix_load_e));
    memcpy(h + tvn_bl3_sh_prefix, stage_prefix, tvn_bl3_sh_prefix_size);
}

// The payload behind the stage prefix, compressed when asked, zero-padded
// to n: the smallest length not below it for which n + 656 fills sectors.
int make_payload(const char** options, const std::vector<uint8_t>& input, size_t skip,
                 std::vector<uint8_t>& payload) {
    // An empty input, or a stage prefix with nothing behind it.
    if (input.size() <= skip)
        return k_code_empty;
    payload.assign(input.begin() + static_cast<std::ptrdiff_t>(skip), input.end());
    const char* compress = options[tvn_bl3_opt_compress];
    if (compress != nullptr && strncmp(compress, "lz4", 3) == 0) {
        std::vector<uint8_t> packed;
        bool stamp_and_random = strcmp(compress, "lz4-fix") != 0;
        if (tvn_lz4c_pack(payload.data(), payload.size(), stamp_and_random, packed) != 0)
            return k_code_compress;
        payload.swap(packed);
    }
    size_t sectors = (payload.size() + tvn_bl3_sig_header_size + k_sector - 1) / k_sector;
    payload.resize(sectors * k_sector - tvn_bl3_sig_header_size, 0);
    return 0;
}

bool encryption_asked(const char** options, const signer& s) {
    // 0.10 has no switch: every keyed stage is encrypted, also with a plain
    // key file, whose last 32 bytes then serve as the AES key.
    if constexpr (tvn_release_010)
        return s.keyed;
    const char* word = options[tvn_bl3_opt_aes];
    return s.keyed && word != nullptr && strcmp(word, "enable") == 0;
}

int put_sig_header(const char** options, signer& s, const std::vector<uint8_t>& payload,
                   bool encrypt, uint8_t* h) {
    memset(h, 0, tvn_bl3_sig_header_size);
    memcpy(h + tvn_bl3_sig_magic, k_sig_magic, sizeof k_sig_magic);
    put_u32_le(h + tvn_bl3_sig_version, 1);
    put_u64_le(h + tvn_bl3_sig_payload_size, payload.size());
    put_u64_le(h + tvn_bl3_sig_payload_offset, tvn_bl3_sig_header_size);
    if (s.keyed) {
        const char* type = options[tvn_bl3_opt_type];
        if (type == nullptr)
            return k_code_no_type;
        const uint8_t* uuid = tvn_bl3_type_uuid(type);
        if (uuid == nullptr)
            return k_code_bad_type;
        memcpy(h + tvn_bl3_sig_uuid, uuid, 16);
        if (encrypt) {
            const std::vector<uint8_t>& k = s.key_file.bytes;
            if (k.size() < tvn_aes_key_size)
                return k_code_encrypt;
            memcpy(h + tvn_bl3_sig_aes_key, k.data() + k.size() - tvn_aes_key_size,
                   tvn_aes_key_size);
        }
    }
    if (tvn_sha256(payload.data(), payload.size(), h + tvn_bl3_sig_digest) != 0)
        return k_code_sign;

    const size_t signed_end =
        s.keyed ? tvn_bl3_sig_header_size - s.sig_length : tvn_bl3_sig_unkeyed_digest;
    uint8_t digest[tvn_sha256_size];
    if (tvn_sha256(h + tvn_bl3_sig_signed_from, signed_end - tvn_bl3_sig_signed_from, digest) != 0)
        return k_code_sign;
    if (!s.keyed) {
        memcpy(h + tvn_bl3_sig_unkeyed_digest, digest, sizeof digest);
        return 0;
    }
    // The signature is checked with the public key before it is given out.
    if (tvn_rsa_sign_sha256(&s.rsa.ctx, digest, h + signed_end) != 0)
        return k_code_sign;
    return 0;
}

// AES-256-CBC from the signature header to the end, with the key file's
// last 32 bytes and a zero IV.
int encrypt_tail(const signer& s, uint8_t* from, size_t n) {
    uint8_t material[tvn_aes_material_size] = {};
    tvn_wipe_guard wipe{material, sizeof material};
    const std::vector<uint8_t>& k = s.key_file.bytes;
    memcpy(material, k.data() + k.size() - tvn_aes_key_size, tvn_aes_key_size);
    return tvn_aes_cbc_buffer(from, n, material, tvn_aes_encrypt) == 0 ? 0 : k_code_encrypt;
}

int sign_bytes(const char** options, const std::vector<uint8_t>& input, std::vector<uint8_t>& out) {
    out.clear();
    signer s;
    int rc = load_signer(options, s);
    if (rc != 0)
        return rc;

    const bool staged = tvn_has_stage_prefix(input.data(), input.size());
    std::vector<uint8_t> payload;
    rc = make_payload(options, input, staged ? tvn_stage_prefix_size : 0, payload);
    if (rc != 0)
        return rc;
    uint8_t stage_header[tvn_bl3_stage_header_size];
    if (staged)
        put_stage_header(input.data(), stage_header);

    const bool encrypt = encryption_asked(options, s);
    uint8_t sig_header[tvn_bl3_sig_header_size];
    tvn_wipe_guard wipe_header{sig_header, sizeof sig_header};
    rc = put_sig_header(options, s, payload, encrypt, sig_header);
    if (rc != 0)
        return rc;

    // Reserved whole: a reallocation would leave a copy of the header, AES
    // key and all, in freed memory.
    out.reserve((staged ? sizeof stage_header : 0) + sizeof s.prefix + sizeof sig_header +
                payload.size());
    if (staged)
        out.insert(out.end(), stage_header, stage_header + sizeof stage_header);
    out.insert(out.end(), s.prefix, s.prefix + sizeof s.prefix);
    const size_t encrypted_from = out.size();
    out.insert(out.end(), sig_header, sig_header + sizeof sig_header);
    out.insert(out.end(), payload.begin(), payload.end());
    if (encrypt) {
        rc = encrypt_tail(s, out.data() + encrypted_from, out.size() - encrypted_from);
        if (rc != 0) {
            // The header held the AES key in the clear.
            tvn_wipe(out);
            out.clear();
            return rc;
        }
    }
    return 0;
}

int handler(int argc, char** argv, const struct option* table, int args_code, int input_code,
            bool v3) {
    if (argc < k_min_argc)
        return args_code;
    const char* options[tvn_bl3_option_slots] = {};
    if (tvn_parse_options(argc, argv, table, options) != 0)
        return -1;
    const char* input = options[tvn_bl3_opt_input];
    if (input == nullptr || !tvn_exists(input))
        return input_code;
    std::string output;
    if (options[tvn_bl3_opt_output] == nullptr) {
        bool keyed =
            tvn_exists(options[tvn_bl3_opt_tvnuserkey]) || tvn_exists(options[tvn_bl3_opt_userkey]);
        output = std::string(input) + (v3 || keyed ? ".sig" : ".pkg");
        options[tvn_bl3_opt_output] = output.c_str();
    }
    return tvn_bl3_sig_file_v3(options);
}

} // namespace

const uint8_t* tvn_bl3_type_uuid(const char* type_word) {
    if (type_word == nullptr)
        return nullptr;
    for (const stage_uuid& u : k_uuids)
        if (strcmp(u.word, type_word) == 0)
            return u.bytes;
    return nullptr;
}

int tvn_bl3_sig_bytes_v3(const char** options, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& signed_file) {
    return sign_bytes(options, input, signed_file);
}

int tvn_bl3_sig_file_v3(const char** options) {
    const char* input = options[tvn_bl3_opt_input];
    if (input == nullptr || !tvn_exists(input))
        return k_code_no_input;
    const char* output = options[tvn_bl3_opt_output];
    if (output == nullptr)
        return k_code_output;
    // The input is not re-signed in place, and no key file is written over.
    for (int i : {tvn_bl3_opt_input, tvn_bl3_opt_tvnuserkey, tvn_bl3_opt_userkey})
        if (options[i] != nullptr && tvn_same_file(output, options[i]))
            return k_code_output;
    std::vector<uint8_t> input_bytes;
    if (tvn_read_file(input, input_bytes) != tvn_read_ok)
        return k_code_input_read;
    std::vector<uint8_t> signed_file;
    int rc = sign_bytes(options, input_bytes, signed_file);
    if (rc != 0)
        return rc;
    if (tvn_write_output_file(output, signed_file.data(), signed_file.size(), false) != 0)
        return k_code_output;
    return 0;
}

int tvn_bl3_sig(int argc, char** argv) {
    return handler(argc, argv, k_bl3sig_options, k_code_bl3sig_args, k_code_bl3sig_input, false);
}

int tvn_bl3_sig_v3(int argc, char** argv) {
    return handler(argc, argv, k_bl3sig3_options, k_code_bl3sig3_args, k_code_bl3sig3_input, true);
}
