// bl3enc: the "TVNC" control block, control-block encryption and its
// undoing, and the "LZ4C" header of compressed data.
#include "tool/stages/control_block.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/file_routines.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <lz4.h>
#include <lz4hc.h>

namespace {

constexpr uint8_t k_tvnc[4] = {'T', 'V', 'N', 'C'};
constexpr uint8_t k_lz4c[4] = {'L', 'Z', '4', 'C'};
constexpr uint16_t k_format_word = 1;
constexpr uint16_t k_encrypted = 1;
constexpr size_t k_stamp_slot = 40; // the "AES-CBC" slot; the stamp takes 27 bytes
constexpr int k_stamp_failed = 1196;

constexpr int k_dec_input = 2065;
constexpr int k_dec_size = 2071;
constexpr int k_dec_output = 2093;
constexpr int k_aes_length = 1390; // tvn_file_aes's code for a range that does not fit
constexpr size_t k_dec_min_size = 2 * tvn_ctrl_blk_size;
constexpr uint64_t k_lz4_max_ratio = 255;

const struct option k_bl3enc_options[] = {
    {"input", required_argument, nullptr, '0'},    {"aeskey", required_argument, nullptr, '1'},
    {"output", required_argument, nullptr, '2'},   {"uclcompact", required_argument, nullptr, '3'},
    {"compress", required_argument, nullptr, '4'}, {nullptr, 0, nullptr, 0},
};

struct tm local_now() {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    return local;
}

size_t round_up_512(size_t n) {
    return (n + tvn_ctrl_blk_size - 1) / tvn_ctrl_blk_size * tvn_ctrl_blk_size;
}

// The plain control block of a payload of P bytes.
void ctrl_blk_put(uint8_t block[tvn_ctrl_blk_size], uint32_t payload_length,
                  const uint8_t material[tvn_aes_material_size], const uint8_t* prefix_copy) {
    std::memset(block, 0, tvn_ctrl_blk_size);
    put_u16_le(block + tvn_cb_block_size_offset, tvn_ctrl_blk_size);
    put_u16_le(block + tvn_cb_block_size2_offset, tvn_ctrl_blk_size);
    put_u16_le(block + tvn_cb_encrypted_flag_offset, k_encrypted);
    put_u16_le(block + tvn_cb_format_offset, k_format_word);
    std::memcpy(block + tvn_cb_magic_offset, k_tvnc, sizeof k_tvnc);
    std::memcpy(block + tvn_cb_magic2_offset, k_tvnc, sizeof k_tvnc);
    put_u32_le(block + tvn_cb_payload_length_offset, payload_length);
    put_u32_le(block + tvn_cb_hashed_length_offset, payload_length);
    put_u32_le(block + tvn_cb_encrypted_length_offset, payload_length);
    put_u32_le(block + tvn_cb_payload_offset_offset, tvn_ctrl_blk_size);
    if (prefix_copy != nullptr)
        std::memcpy(block + tvn_cb_prefix_copy_offset, prefix_copy, tvn_cb_prefix_copy_size);
    std::memcpy(block + tvn_cb_aes_offset, material, tvn_aes_material_size);
}

// The payload of an input: behind its stage prefix, in LZ4C form when asked,
// zero-padded to a multiple of 512.
int take_payload(const uint8_t* input, size_t size, bool compress, tvn_secret_bytes& payload) {
    size_t skip = tvn_has_stage_prefix(input, size) ? tvn_stage_prefix_size : 0;
    if (size <= skip)
        return tvn_bl3enc_empty;
    if (compress) {
        if (tvn_lz4c_pack(input + skip, size - skip, true, payload.bytes) != 0)
            return tvn_bl3enc_compress;
    } else {
        payload.bytes.assign(input + skip, input + size);
    }
    if (payload.bytes.size() > UINT32_MAX - tvn_ctrl_blk_size)
        return tvn_bl3enc_empty;
    payload.bytes.resize(round_up_512(payload.bytes.size()), 0);
    return 0;
}

// The given output name, else the input's name with the suffix.
std::string output_name(const char* given, const char* input, const char* suffix) {
    return given != nullptr ? std::string(given) : std::string(input) + suffix;
}

} // namespace

int tvn_ctrl_blk_check(const uint8_t* block, size_t size) {
    if (block == nullptr || size < tvn_ctrl_blk_size)
        return tvn_cb_no_block;
    if (std::memcmp(block + tvn_cb_magic_offset, k_tvnc, sizeof k_tvnc) != 0 ||
        std::memcmp(block + tvn_cb_magic2_offset, k_tvnc, sizeof k_tvnc) != 0 ||
        get_u16_le(block + tvn_cb_format_offset) > 1)
        return tvn_cb_bad_magic;
    if (get_u16_le(block + tvn_cb_block_size_offset) != tvn_ctrl_blk_size ||
        get_u16_le(block + tvn_cb_block_size2_offset) != tvn_ctrl_blk_size)
        return tvn_cb_bad_block_size;
    if (get_u32_le(block + tvn_cb_payload_offset_offset) != tvn_ctrl_blk_size)
        return tvn_cb_bad_payload_offset;
    return 0;
}

int tvn_set_blk_time_stamp(int kind, uint8_t* block) {
    if (block == nullptr || (kind != 0 && kind != 1))
        return k_stamp_failed;
    struct tm t = local_now();
    char text[64];
    snprintf(text, sizeof text, "%s%04d/%02d/%02d %02d:%02d:%02d",
             kind == 0 ? "AES-CBC" : "RSA-SIG", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    size_t at = kind == 0 ? tvn_cb_aes_stamp_offset : tvn_cb_sig_stamp_offset;
    size_t n = std::strlen(text) + 1;
    std::memcpy(block + at, text, n < k_stamp_slot ? n : k_stamp_slot);
    return 0;
}

bool tvn_has_stage_prefix(const uint8_t* input, size_t size) {
    return input != nullptr && size >= 4 && get_u32_le(input) == tvn_stage_prefix_marker;
}

bool tvn_is_ctrl_blk_file(const uint8_t* input, size_t size) {
    uint8_t first[tvn_ctrl_blk_size] = {};
    if (input != nullptr)
        std::memcpy(first, input, size < sizeof first ? size : sizeof first);
    return tvn_ctrl_blk_check(first) == 0;
}

int tvn_bl3_enc_bytes(const uint8_t* input, size_t size, const uint8_t* aes_key, bool compress,
                      std::vector<uint8_t>& out) {
    out.clear();
    if (tvn_is_ctrl_blk_file(input, size))
        return 0;
    const uint8_t* prefix_copy = tvn_has_stage_prefix(input, size) ? input : nullptr;
    if (prefix_copy != nullptr && size < tvn_cb_prefix_copy_size)
        return tvn_bl3enc_empty;

    uint8_t material[tvn_aes_material_size];
    tvn_wipe_guard wipe_material{material, sizeof material};
    if (tvn_random_bytes(material, sizeof material) != 0)
        return -1;
    if (aes_key != nullptr)
        std::memcpy(material, aes_key, tvn_aes_key_size);

    tvn_secret_bytes payload;
    int rc = take_payload(input, size, compress, payload);
    if (rc != 0)
        return rc;
    const size_t p = payload.bytes.size();
    rc = tvn_aes_cbc_buffer(payload.bytes.data(), p, material, tvn_aes_encrypt);
    if (rc != 0)
        return rc;

    uint8_t block[tvn_ctrl_blk_size];
    tvn_wipe_guard wipe_block{block, sizeof block};
    ctrl_blk_put(block, static_cast<uint32_t>(p), material, prefix_copy);
    tvn_set_blk_time_stamp(0, block);
    rc = tvn_sha256(payload.bytes.data(), p, block + tvn_cb_digest_offset);
    if (rc != 0)
        return k_aes_length;

    // The block takes the place of the payload's first 512 bytes, which move
    // behind its end.
    out.reserve(p + tvn_ctrl_blk_size);
    out.insert(out.end(), block, block + sizeof block);
    out.insert(out.end(), payload.bytes.begin() + tvn_ctrl_blk_size, payload.bytes.end());
    out.insert(out.end(), payload.bytes.begin(), payload.bytes.begin() + tvn_ctrl_blk_size);
    return 0;
}

int tvn_bl3_enc_file(const char* const* args) {
    if (args == nullptr)
        return tvn_bl3enc_no_input;
    const char* input = args[tvn_bl3enc_arg_input];
    if (input == nullptr || !tvn_exists(input))
        return tvn_bl3enc_no_input;
    tvn_secret_bytes input_bytes;
    if (tvn_read_file(input, input_bytes.bytes) != tvn_read_ok)
        return tvn_bl3enc_input_open;
    if (tvn_is_ctrl_blk_file(input_bytes.bytes.data(), input_bytes.bytes.size()))
        return 0;

    uint8_t key[tvn_aes_key_size];
    tvn_wipe_guard wipe_key{key, sizeof key};
    const char* aeskey = args[tvn_bl3enc_arg_aeskey];
    const bool keyed = aeskey != nullptr && tvn_exists(aeskey);
    if (keyed) {
        int rc = tvn_aes_key_read(aeskey, key);
        if (rc == tvn_aes_key_cannot_read)
            return tvn_bl3enc_aeskey_open;
        if (rc != tvn_aes_key_ok)
            return tvn_bl3enc_aeskey_size;
    }

    std::string output = output_name(args[tvn_bl3enc_arg_output], input, ".enc");
    if (tvn_same_file(output, input) || (keyed && tvn_same_file(output, aeskey)))
        return tvn_bl3enc_output;

    // Created before the payload is taken, so that an output that cannot be
    // made fails ahead of an empty payload. With a key argument the block
    // carries its long-term key in the clear.
    tvn_output_set set;
    FILE* out = tvn_output_create(set, output, keyed);
    if (out == nullptr)
        return tvn_bl3enc_output;

    const char* compress_word = args[tvn_bl3enc_arg_compress];
    const bool compress = compress_word != nullptr && std::strcmp(compress_word, "lz4") == 0;
    tvn_secret_bytes encrypted;
    int rc = tvn_bl3_enc_bytes(input_bytes.bytes.data(), input_bytes.bytes.size(),
                               keyed ? key : nullptr, compress, encrypted.bytes);
    if (rc != 0)
        return rc;
    if (tvn_write_exact(out, encrypted.bytes.data(), encrypted.bytes.size()) != 0 ||
        tvn_outputs_commit(set) != 0)
        return tvn_bl3enc_output;
    return 0;
}

int tvn_dec_bl3_bytes(const uint8_t* file, size_t size, std::vector<uint8_t>& payload) {
    payload.clear();
    if (file == nullptr || size < k_dec_min_size || size % tvn_ctrl_blk_size != 0)
        return k_dec_size;
    const size_t p = size - tvn_ctrl_blk_size;
    const uint8_t* block = file;
    uint32_t encrypted_length = get_u32_le(block + tvn_cb_encrypted_length_offset);
    if (encrypted_length > p || encrypted_length % 16 != 0)
        return k_aes_length;
    payload.reserve(p);
    payload.insert(payload.end(), file + p, file + size);
    payload.insert(payload.end(), file + tvn_ctrl_blk_size, file + p);
    int rc = tvn_aes_cbc_buffer(payload.data(), encrypted_length, block + tvn_cb_aes_offset,
                                tvn_aes_decrypt);
    if (rc != 0) {
        tvn_wipe(payload);
        payload.clear();
    }
    return rc;
}

int tvn_dec_bl3_file(const char* const* args) {
    if (args == nullptr || args[0] == nullptr || !tvn_exists(args[0]))
        return k_dec_input;
    const char* input = args[0];
    std::string output = output_name(args[1], input, ".dec");
    if (tvn_same_file(output, input))
        return k_dec_output;
    tvn_secret_bytes file;
    if (tvn_read_file(input, file.bytes) != tvn_read_ok)
        return k_dec_size;
    tvn_secret_bytes payload;
    int rc = tvn_dec_bl3_bytes(file.bytes.data(), file.bytes.size(), payload.bytes);
    if (rc != 0)
        return rc;
    if (tvn_write_output_file(output, payload.bytes.data(), payload.bytes.size(), true) != 0)
        return k_dec_output;
    return 0;
}

int tvn_lz4_compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if ((data == nullptr && size > 0) || size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        return -1;
    int bound = LZ4_compressBound(static_cast<int>(size));
    if (bound <= 0)
        return -1;
    out.resize(static_cast<size_t>(bound));
    static const uint8_t k_none = 0; // LZ4 wants a source even for no bytes
    const uint8_t* source = size > 0 ? data : &k_none;
    int n =
        LZ4_compress_HC(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(out.data()),
                        static_cast<int>(size), bound, tvn_lz4_level);
    if (n <= 0) {
        out.clear();
        return -1;
    }
    out.resize(static_cast<size_t>(n));
    return 0;
}

void tvn_lz4c_header_put(uint8_t header[tvn_lz4c_header_size], uint32_t raw_size,
                         uint32_t packed_size, const uint8_t* raw_digest, bool stamp_and_random) {
    std::memset(header, 0, tvn_lz4c_header_size);
    std::memcpy(header + tvn_lz4c_magic_offset, k_lz4c, sizeof k_lz4c);
    std::memcpy(header + tvn_lz4c_magic2_offset, k_lz4c, sizeof k_lz4c);
    put_u16_le(header + tvn_lz4c_header_size_offset, tvn_lz4c_header_size);
    put_u32_le(header + tvn_lz4c_raw_size_offset, raw_size);
    put_u32_le(header + tvn_lz4c_packed_size_offset, packed_size);
    if (raw_digest != nullptr)
        std::memcpy(header + tvn_lz4c_raw_digest_offset, raw_digest, tvn_sha256_size);
    if (stamp_and_random) {
        struct tm t = local_now();
        char text[64];
        snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // 16 characters and the terminator in the 17-byte field.
        std::memcpy(header + tvn_lz4c_stamp_offset, text, 16);
        for (size_t i = 0; i < tvn_lz4c_random_size; ++i)
            header[tvn_lz4c_random_offset + i] = tvn_random_u8();
    }
    tvn_sha256(header, tvn_lz4c_digest_offset, header + tvn_lz4c_digest_offset);
}

int tvn_lz4c_pack(const uint8_t* data, size_t size, bool stamp_and_random,
                  std::vector<uint8_t>& out) {
    out.clear();
    std::vector<uint8_t> packed;
    uint8_t digest[tvn_sha256_size];
    if (size > UINT32_MAX || tvn_sha256(data, size, digest) != 0 ||
        tvn_lz4_compress(data, size, packed) != 0)
        return -1;
    out.resize(tvn_lz4c_header_size);
    tvn_lz4c_header_put(out.data(), static_cast<uint32_t>(size),
                        static_cast<uint32_t>(packed.size()), digest, stamp_and_random);
    out.insert(out.end(), packed.begin(), packed.end());
    tvn_wipe(packed);
    return 0;
}

bool tvn_lz4c_header_ok(const uint8_t* p, size_t size) {
    return p != nullptr && size >= tvn_lz4c_header_size &&
           std::memcmp(p + tvn_lz4c_magic_offset, k_lz4c, sizeof k_lz4c) == 0 &&
           std::memcmp(p + tvn_lz4c_magic2_offset, p, sizeof k_lz4c) == 0 &&
           get_u16_le(p + tvn_lz4c_header_size_offset) == tvn_lz4c_header_size;
}

int tvn_lz4c_unpack(const uint8_t* p, size_t size, std::vector<uint8_t>& out) {
    // Decompressed apart and swapped in at the end, so that p may point into out.
    std::vector<uint8_t> raw;
    if (!tvn_lz4c_header_ok(p, size)) {
        out.clear();
        return -1;
    }
    uint32_t raw_size = get_u32_le(p + tvn_lz4c_raw_size_offset);
    uint32_t packed_size = get_u32_le(p + tvn_lz4c_packed_size_offset);
    // LZ4 expands no byte into more than 255, so a header that claims more
    // is refused before its buffer is taken.
    bool sizes_ok = tvn_range_ok(tvn_lz4c_header_size, packed_size, size) &&
                    raw_size <= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) &&
                    packed_size <= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) &&
                    raw_size <= uint64_t{packed_size} * k_lz4_max_ratio;
    int n = -1;
    if (sizes_ok) {
        raw.resize(raw_size);
        char none = 0; // LZ4 wants a destination even for no bytes
        char* destination = raw_size > 0 ? reinterpret_cast<char*>(raw.data()) : &none;
        n = LZ4_decompress_safe(reinterpret_cast<const char*>(p + tvn_lz4c_header_size),
                                destination, static_cast<int>(packed_size),
                                static_cast<int>(raw_size));
    }
    if (n < 0 || static_cast<uint32_t>(n) != raw_size) {
        out.clear();
        return -1;
    }
    out.swap(raw);
    return 0;
}

int tvn_bl3_enc(int argc, char** argv) {
    const char* options[tvn_bl3enc_args] = {};
    if (tvn_parse_options(argc, argv, k_bl3enc_options, options) != 0)
        return -1;
    return tvn_bl3_enc_file(options);
}
