// bl2enc, bl2enc3, bl30enc and bl40enc, and the in-place AES routines that
// other commands use on streams they have positioned.
#include "tool/common/stage_aes.h"

#include "tool/command_line.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <mbedtls/aes.h>

namespace {

constexpr size_t k_aes_piece = 1024;        // one CBC run, read piece by piece
constexpr size_t k_chunk_size = 2048;       // chunked methods: each chunk from a zero IV
constexpr size_t k_bl40_key_source = 16;    // BL40 key: SHA-256 of the key's first 16 bytes
constexpr int64_t k_bl2_enc_size = 0x10000; // bl2enc encrypts the first 64 KB
constexpr int k_stage_bl2 = 0;              // the whole-run method of bl2enc

constexpr int k_aes_absent = 1370;
constexpr int k_aes_length = 1390;
constexpr int k_m3_absent = 1474;
constexpr int k_m3_length = 1494;
constexpr int k_m4_absent = 1588;
constexpr int k_m4_length = 1619;
constexpr int k_output_failed = 7106; // tvn_file_duplicate's code for the output

struct enc_codes {
    int input;       // input absent or missing
    int aeskey;      // AES key argument absent or missing
    int cannot_read; // AES key argument cannot be read
    int bad_size;    // AES key argument neither 32 nor 6976 bytes
};
constexpr enc_codes k_bl2_codes{7223, 7228, 7237, 7248};
constexpr enc_codes k_bl3x_codes{7391, 7396, 7405, 7416};

// The option table of bl2enc, bl2enc3, bl30enc and bl40enc.
const struct option k_enc_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"aeskey", required_argument, nullptr, '1'},
    {"output", required_argument, nullptr, '2'},
    {"level", required_argument, nullptr, '3'},
    {nullptr, 0, nullptr, 0},
};
constexpr int k_enc_option_count = 4;

// An AES context, wiped and freed when the scope ends.
struct aes_context {
    mbedtls_aes_context ctx;
    aes_context() { mbedtls_aes_init(&ctx); }
    ~aes_context() { mbedtls_aes_free(&ctx); }
    aes_context(const aes_context&) = delete;
    aes_context& operator=(const aes_context&) = delete;
};

int set_key(mbedtls_aes_context* ctx, const uint8_t* key, int direction) {
    return direction == tvn_aes_encrypt ? mbedtls_aes_setkey_enc(ctx, key, 256)
                                        : mbedtls_aes_setkey_dec(ctx, key, 256);
}

// Reads count bytes at pos, runs CBC over them in place and writes them back
// where they were. Every step seeks, as stdio wants between reads and writes.
int crypt_piece(FILE* f, off_t pos, uint8_t* piece, size_t count, mbedtls_aes_context* ctx,
                int direction, uint8_t iv[tvn_aes_iv_size]) {
    int mode = direction == tvn_aes_encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (fseeko(f, pos, SEEK_SET) != 0 || tvn_read_exact(f, piece, count) != 0)
        return -1;
    if (mbedtls_aes_crypt_cbc(ctx, mode, count, iv, piece, piece) != 0)
        return -1;
    if (fseeko(f, pos, SEEK_SET) != 0 || tvn_write_exact(f, piece, count) != 0)
        return -1;
    return 0;
}

// CBC over [start, start + length) in place, piece by piece. Chunked: every
// piece starts from a zero IV; otherwise the IV carries on from piece to
// piece, so the range is one CBC run from iv0. The position ends at start.
int crypt_range(FILE* f, off_t start, int64_t length, const uint8_t key[tvn_aes_key_size],
                const uint8_t iv0[tvn_aes_iv_size], bool chunked, int direction) {
    const size_t piece_size = chunked ? k_chunk_size : k_aes_piece;
    aes_context aes;
    uint8_t piece[k_chunk_size];
    uint8_t iv[tvn_aes_iv_size];
    tvn_wipe_guard wipe_piece{piece, sizeof piece};
    tvn_wipe_guard wipe_iv{iv, sizeof iv};
    std::memcpy(iv, iv0, sizeof iv);
    if (set_key(&aes.ctx, key, direction) != 0)
        return -1;
    for (int64_t done = 0; done < length;) {
        size_t count = static_cast<size_t>(std::min<int64_t>(length - done, piece_size));
        if (chunked)
            std::memset(iv, 0, sizeof iv);
        if (crypt_piece(f, start + done, piece, count, &aes.ctx, direction, iv) != 0)
            return -1;
        done += static_cast<int64_t>(count);
    }
    if (fflush(f) != 0 || fseeko(f, start, SEEK_SET) != 0)
        return -1;
    return 0;
}

// The chunked methods over everything from the position to the end.
int crypt_chunks(FILE* f, const uint8_t key[tvn_aes_key_size], int direction, int length_code) {
    static const uint8_t zero_iv[tvn_aes_iv_size] = {};
    off_t start = ftello(f);
    int64_t remaining = tvn_stream_remaining(f);
    if (start < 0 || remaining < 0 || remaining % 16 != 0)
        return length_code;
    return crypt_range(f, start, remaining, key, zero_iv, true, direction) == 0 ? 0 : length_code;
}

// The steps that the workers share: checks the arguments, builds the key
// material {key, zero IV} and copies the input to a pending output.
int prepare_copy(const char* const* options, const enc_codes& codes,
                 uint8_t material[tvn_aes_material_size], tvn_output_set& set, FILE** copy) {
    const char* input = options[tvn_enc_input];
    if (input == nullptr || !tvn_exists(input))
        return codes.input;
    const char* aeskey = options[tvn_enc_aeskey];
    if (aeskey == nullptr || !tvn_exists(aeskey))
        return codes.aeskey;
    std::memset(material, 0, tvn_aes_material_size);
    int rc = tvn_aes_key_read(aeskey, material);
    if (rc == tvn_aes_key_cannot_read)
        return codes.cannot_read;
    if (rc != tvn_aes_key_ok)
        return codes.bad_size;
    std::string output =
        options[tvn_enc_output] != nullptr ? options[tvn_enc_output] : std::string(input) + ".enc";
    // The key file is an input too: never encrypt over it.
    if (tvn_same_file(output, aeskey))
        return k_output_failed;
    return tvn_file_duplicate_pending(input, output.c_str(), set, false, copy, nullptr);
}

// Copies the input to a pending output, encrypts the copy by the stage's
// method and only then lets the output appear.
int encrypt_copy(const char* const* options, const enc_codes& codes, int stage) {
    if (options == nullptr)
        return codes.input;
    uint8_t material[tvn_aes_material_size];
    tvn_wipe_guard wipe{material, sizeof material};
    tvn_output_set set;
    FILE* copy = nullptr;
    int rc = prepare_copy(options, codes, material, set, &copy);
    if (rc != 0)
        return rc;
    if (stage == k_stage_bl2)
        rc = tvn_file_aes(copy, k_bl2_enc_size, material, tvn_aes_encrypt);
    else if (stage == tvn_stage_bl30)
        rc = tvn_file_aes_m3(copy, material, tvn_aes_encrypt);
    else
        rc = tvn_file_aes_m4(copy, material, tvn_aes_encrypt);
    if (rc != 0)
        return rc;
    return tvn_outputs_commit(set) == 0 ? 0 : k_output_failed;
}

int run_enc_handler(int argc, char** argv, int stage) {
    const char* options[k_enc_option_count] = {};
    if (tvn_parse_options(argc, argv, k_enc_options, options) != 0)
        return -1;
    return stage == k_stage_bl2 ? tvn_bl2_enc_file(options)
                                : tvn_bl30_bl40_enc_file(options, stage);
}

} // namespace

int tvn_aes_key_read(const char* path, uint8_t key[tvn_aes_key_size]) {
    std::memset(key, 0, tvn_aes_key_size);
    if (path == nullptr)
        return tvn_aes_key_cannot_read;
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return tvn_aes_key_cannot_read;
    // Unbuffered, so that no copy of the key stays behind in a stdio buffer.
    setvbuf(f.get(), nullptr, _IONBF, 0);
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return tvn_aes_key_cannot_read;
    int64_t size = static_cast<int64_t>(st.st_size);
    if (size != tvn_aes_key_file_size && size != tvn_user_key_package_size)
        return tvn_aes_key_bad_size;
    if (fseeko(f.get(), static_cast<off_t>(size - tvn_aes_key_file_size), SEEK_SET) != 0 ||
        tvn_read_exact(f.get(), key, tvn_aes_key_size) != 0) {
        tvn_wipe(key, tvn_aes_key_size);
        return tvn_aes_key_cannot_read;
    }
    return tvn_aes_key_ok;
}

int tvn_file_aes(FILE* f, int64_t length, const uint8_t* material, int direction) {
    if (f == nullptr || material == nullptr)
        return k_aes_absent;
    off_t start = ftello(f);
    int64_t remaining = tvn_stream_remaining(f);
    if (start < 0 || remaining < 0 || length < 0 || length > remaining || length % 16 != 0)
        return k_aes_length;
    const uint8_t* iv = material + tvn_aes_key_size;
    if (crypt_range(f, start, length, material, iv, false, direction) != 0)
        return k_aes_length;
    return 0;
}

int tvn_file_aes_m3(FILE* f, const uint8_t* material, int direction) {
    if (f == nullptr || material == nullptr)
        return k_m3_absent;
    return crypt_chunks(f, material, direction, k_m3_length);
}

int tvn_file_aes_m4(FILE* f, const uint8_t* material, int direction) {
    if (f == nullptr || material == nullptr)
        return k_m4_absent;
    // The target derives the BL40 key from the first half of the AES key.
    uint8_t key[tvn_sha256_size];
    tvn_wipe_guard wipe_key{key, sizeof key};
    if (tvn_sha256(material, k_bl40_key_source, key) != 0)
        return k_m4_length;
    return crypt_chunks(f, key, direction, k_m4_length);
}

int tvn_bl2_enc_file(const char* const* options) {
    return encrypt_copy(options, k_bl2_codes, k_stage_bl2);
}

int tvn_bl30_bl40_enc_file(const char* const* options, int stage) {
    if (stage != tvn_stage_bl30 && stage != tvn_stage_bl40)
        return -1;
    return encrypt_copy(options, k_bl3x_codes, stage);
}

int tvn_bl2_enc(int argc, char** argv) {
    return run_enc_handler(argc, argv, k_stage_bl2);
}

int tvn_bl30_enc(int argc, char** argv) {
    return run_enc_handler(argc, argv, tvn_stage_bl30);
}

int tvn_bl40_enc(int argc, char** argv) {
    return run_enc_handler(argc, argv, tvn_stage_bl40);
}

int tvn_aes_cbc_buffer(uint8_t* data, size_t n, const uint8_t* material, int direction) {
    if ((data == nullptr && n > 0) || material == nullptr)
        return k_aes_absent;
    if (n % 16 != 0)
        return k_aes_length;
    if (n == 0)
        return 0;
    aes_context aes;
    uint8_t iv[tvn_aes_iv_size];
    tvn_wipe_guard wipe_iv{iv, sizeof iv};
    std::memcpy(iv, material + tvn_aes_key_size, sizeof iv);
    int mode = direction == tvn_aes_encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (set_key(&aes.ctx, material, direction) != 0 ||
        mbedtls_aes_crypt_cbc(&aes.ctx, mode, n, iv, data, data) != 0)
        return k_aes_length;
    return 0;
}
