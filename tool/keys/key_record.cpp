/*
 * Turns the bytes of an RSA key file into a key record: a 48-byte header with either a blob of key
 * values or the SHA-256 of those values. A key info builder first checks the file and collects the
 * items, then make_record lays them out as a blob and fills the header. The current form adds
 * precomputed Montgomery values to the modulus and exponent, the older form has just those two.
 * Callers must initialise the header first, because make_record adds to its size field, and must
 * read the type byte to tell a hash record from a failure. The path variants read the file and run
 * the byte variants on it.
 */
#include "tool/keys/key_record.h"

#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <mbedtls/bignum.h>
#include <mbedtls/sha256.h>

namespace {

// The key info reads N's and E's key blocks and their stored word counts.
constexpr size_t k_n_block = tvn_key_n * tvn_key_block_size;
constexpr size_t k_e_block = tvn_key_e * tvn_key_block_size;
// End of E's key block; key_file_type refuses a shorter file before any block is read.
constexpr size_t k_key_info_read_size = k_e_block + tvn_key_block_size;

// The sizes the key info takes; a 1920-byte short file and the text forms
// load as keys but make no key info.
bool key_info_size_ok(size_t size) {
    // A whole key package is accepted because its key file stands at offset 0, so the same block
    // offsets hold.
    return size == tvn_key_file_size || size == tvn_key_package_size ||
           size == tvn_key_short_size_1696;
}

// The current blob zero-extends N and R^2 mod N to this many bytes, so that
// every key size gives the same 1076-byte layout.
constexpr size_t k_current_value_size = 512;

constexpr size_t k_current_items = 5;
constexpr size_t k_older_items = 2;

constexpr uint8_t k_record_version = 1;
// Zero fields of a record with a blob.
constexpr size_t k_rec_pad_offset = 18;      // u16
constexpr size_t k_rec_reserved_offset = 28; // u32

// Indexed by key type. Each hash tag stands four places after the tag of its blob form, as R2HA
// after R2SA, and slot 0 has no tag, so it must not be copied from.
const char* const k_tags[9] = {nullptr, "R1SA", "R2SA", "R4SA", "R8SA",
                               "R1HA",  "R2HA", "R4HA", "R8HA"};

// Key type of N's stored word count. Only the sizes a key file can hold and
// the verifier takes count: anything else, 0 and 2^32-1 included, is no key.
int key_type_of_words(uint32_t n_words) {
    // Words are 32 bits, so 64 words are a 2048-bit modulus and give type 2.
    switch (n_words) {
    case 32:
        return 1;
    case 64:
        return 2;
    case 128:
        return 3;
    default:
        return tvn_key_type_none;
    }
}

// Key type of a key file's bytes from their size and N's word count.
int key_file_type(const uint8_t* key_file, size_t key_size) {
    // Null and size are tested first because the word count is read from inside the file.
    if (key_file == nullptr || !key_info_size_ok(key_size) || key_size < k_key_info_read_size)
        return tvn_key_type_none;
    return key_type_of_words(tvn_key_block_words(key_file + k_n_block));
}

// R^2 mod N (L bytes, little-endian) and n0inv = -N[0]^-1 mod 2^32 of a
// modulus given as L little-endian bytes. 0, or the library's code.
int montgomery_constants(const uint8_t* n_le, size_t n_len, uint8_t* rr_le, uint32_t* n0inv) {
    mbedtls_mpi n, rr, t, m, x;
    // All five numbers are initialised before the first call that can fail, so the frees at the
    // end are valid on every path. After a failure ret stays set, the remaining steps are skipped
    // and that first code is returned.
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&rr);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&m);
    mbedtls_mpi_init(&x);
    uint8_t low[8] = {};
    int ret = mpi_read_binary_x(&n, n_le, n_len);
    // R = 2^(8 L'), L' being L in whole 64-bit limbs.
    size_t limb_bytes = (n_len + 7) / 8 * 8;
    if (ret == 0)
        ret = mbedtls_mpi_lset(&rr, 1);
    // R has 8 bits for each limb byte and R^2 twice that, hence the 16. For a 256-byte modulus the
    // shift is 4096 bits, which is R^2 for R = 2^2048.
    if (ret == 0)
        ret = mbedtls_mpi_shift_l(&rr, 16 * limb_bytes);
    if (ret == 0)
        ret = mbedtls_mpi_mod_mpi(&rr, &rr, &n);
    // The remainder is below N, so it fits in n_len bytes; the library fills the unused high bytes
    // with zeros.
    if (ret == 0)
        ret = mbedtls_mpi_write_binary_le(&rr, rr_le, n_len);
    // The inverse of 2^32 - N[0] modulo 2^33; its low word is n0inv.
    if (ret == 0)
        ret = mbedtls_mpi_lset(&t, 1);
    if (ret == 0)
        ret = mbedtls_mpi_shift_l(&t, 32);
    if (ret == 0)
        ret = mbedtls_mpi_sub_int(&t, &t, static_cast<mbedtls_mpi_sint>(get_u32_le(n_le)));
    if (ret == 0)
        ret = mbedtls_mpi_lset(&m, 1);
    if (ret == 0)
        ret = mbedtls_mpi_shift_l(&m, 33);
    // An inverse modulo 2^33 is also one modulo 2^32, so dropping the top bit is correct. With
    // N[0] = 3 the low word is 0x55555555, as 3 times that is 2^32 - 1. An even N has no inverse:
    // the call fails and the key gives no record.
    if (ret == 0)
        ret = mbedtls_mpi_inv_mod(&x, &t, &m);
    if (ret == 0)
        ret = mbedtls_mpi_write_binary_le(&x, low, sizeof low);
    if (ret == 0)
        *n0inv = get_u32_le(low);
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&rr);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&m);
    mbedtls_mpi_free(&x);
    return ret;
}

// Offset and length are stored in 16 bits, which the 1076-byte current blob fits easily.
void set_item(tvn_key_info_item& item, uint16_t type, size_t offset, size_t length) {
    item.type = type;
    item.offset = static_cast<uint16_t>(offset);
    item.length = static_cast<uint16_t>(length);
}

// Item headers, then each item's data back to back.
void write_blob(const tvn_key_info_item* items, size_t count, uint8_t* blob) {
    // Data is placed by a running sum and not by the stored offsets, so the builders must compute
    // their offsets in the same item order, starting right after the headers: 40 for five items,
    // 16 for two.
    size_t at = count * tvn_key_item_header_size;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* h = blob + i * tvn_key_item_header_size;
        put_u16_le(h, items[i].type);
        put_u16_le(h + 2, items[i].offset);
        put_u16_le(h + 4, items[i].length);
        put_u16_le(h + 6, 0);
        std::memcpy(blob + at, items[i].data, items[i].length);
        at += items[i].length;
    }
}

// Fills a record header from its key info: key type, tag, and either the
// blob fields (the blob itself goes to `blob`) or the key hash.
int make_record(int hash_flag, int key_type, const tvn_key_info_item* items, size_t count,
                size_t blob_length, uint8_t* blob, size_t blob_capacity, uint8_t* header,
                uint16_t base) {
    if (header == nullptr)
        return 0;
    // A missing or too small blob buffer turns the key into no key instead of writing part of it.
    // The buffer is needed for a hash record too, since the hash is taken over the blob.
    if (key_type != tvn_key_type_none && (blob == nullptr || blob_capacity < blob_length))
        key_type = tvn_key_type_none;
    if (key_type != tvn_key_type_none)
        write_blob(items, count, blob);

    if (hash_flag != 0) {
        // Moves a blob type to its hash counterpart. No key stays no key, or it would turn into a
        // type that looks valid.
        if (key_type != tvn_key_type_none)
            key_type += tvn_key_type_hash_first - tvn_key_type_rsa1024;
    } else {
        // Only the blob form is stamped, and it is stamped even when there is no key.
        tvn_key_time_stamp(header + tvn_key_rec_time_offset);
    }
    header[tvn_key_rec_type_offset] = static_cast<uint8_t>(key_type);

    size_t item_headers = count * tvn_key_item_header_size;
    int result = 0;
    if (key_type >= tvn_key_type_rsa1024 && key_type < tvn_key_type_hash_first) {
        header[tvn_key_rec_item_count_offset] = static_cast<uint8_t>(count);
        header[tvn_key_rec_item_size_offset] = tvn_key_item_header_size;
        put_u16_le(header + k_rec_pad_offset, 0);
        put_u16_le(header + tvn_key_rec_base_offset, base);
        put_u16_le(header + tvn_key_rec_blob_size_offset, static_cast<uint16_t>(blob_length));
        // The data offset skips the item headers. For a current blob with base 48 it is 48 + 40 =
        // 88, and the data size is 1076 - 40 = 1036.
        put_u16_le(header + tvn_key_rec_data_offset, static_cast<uint16_t>(base + item_headers));
        put_u16_le(header + tvn_key_rec_data_size_offset,
                   static_cast<uint16_t>(blob_length - item_headers));
        put_u32_le(header + k_rec_reserved_offset, 0);
        uint32_t record_size = get_u32_le(header + tvn_key_rec_size_offset);
        // Adds to the size set by tvn_key_record_header_init: 48 + 1076 = 1124 for a current blob.
        // Filling the same header twice without a new init would count the blob twice.
        put_u32_le(header + tvn_key_rec_size_offset,
                   record_size + static_cast<uint32_t>(blob_length));
        result = static_cast<int>(blob_length);
    } else if (key_type >= tvn_key_type_hash_first && key_type <= tvn_key_type_hash_last) {
        // The hash covers the item data and not the item headers, so types and offsets do not
        // affect it. The size field keeps its initial value, since no blob belongs to a hash
        // record.
        if (mbedtls_sha256_ret(blob + item_headers, blob_length - item_headers,
                               header + tvn_key_rec_hash_offset, 0) != 0) {
            key_type = tvn_key_type_none;
            header[tvn_key_rec_type_offset] = 0;
        }
    }
    // Without a key the tag keeps the zeros of the initialised header.
    if (key_type != tvn_key_type_none)
        std::memcpy(header + tvn_key_rec_tag_offset, k_tags[key_type], 4);
    return result;
}

// Runs `build` on the bytes of the key file at path, which are wiped
// afterwards; on no bytes when the file cannot be read or is too large.
template <typename F> int on_key_file(const char* path, F build) {
    tvn_secret_bytes key_file;
    // The limit is the size of a key package. On failure the builder still runs, so a path variant
    // reports an unreadable file just as its byte variant reports no key.
    if (tvn_read_key_file(path, key_file, tvn_key_package_size) != 0)
        return build(nullptr, 0);
    return build(key_file.bytes.data(), key_file.bytes.size());
}

} // namespace

int tvn_read_key_file(const char* path, tvn_secret_bytes& out, int64_t max_size) {
    return tvn_key_file_read(path, out, max_size);
}

void tvn_key_time_stamp(uint8_t out[16]) {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char text[64];
    // Four year digits and six two-digit fields make 16 characters. The last field is a random 0
    // to 63, which can tell apart keys made in the same second. The terminator stays behind in
    // text.
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             tvn_random_u8() & 63);
    std::memcpy(out, text, tvn_key_rec_time_size);
}

// Must run before a record is built. It leaves the type at 0, which is no key, and the size at 48,
// to which a blob's length is added later.
void tvn_key_record_header_init(uint8_t header[48]) {
    std::memset(header, 0, tvn_key_record_header_size);
    std::memcpy(header + tvn_key_rec_magic_offset, "@KEY", 4);
    put_u32_le(header + tvn_key_rec_size_offset, tvn_key_record_header_size);
    header[tvn_key_rec_version_offset] = k_record_version;
    put_u16_le(header + tvn_key_rec_header_size_offset, tvn_key_record_header_size);
}

// Collects the five items of the current form and returns the key type, or 0 when there is no key.
// The items may be partly filled after a failure, so they count only with a nonzero result;
// *blob_length is written on success alone.
int tvn_create_key_info_from_bytes_x(const uint8_t* key_file, size_t key_size,
                                     tvn_key_info_item info[5], size_t* blob_length) {
    int key_type = key_file_type(key_file, key_size);
    if (info == nullptr || key_type == tvn_key_type_none)
        return 0;
    // The verifier takes a one-word exponent only.
    if (tvn_key_block_words(key_file + k_e_block) != 1)
        return 0;
    size_t n_len = tvn_key_block_words(key_file + k_n_block) * size_t{4};
    // The stored word count allows at most 512 bytes, so the length comes out as 512 for each key
    // size.
    size_t value_len = std::max(k_current_value_size, n_len);

    size_t at = k_current_items * tvn_key_item_header_size;
    set_item(info[0], tvn_key_item_n, at, value_len);
    // Copies n_len bytes only, and R^2 is written at the same length. The zero extension to 512
    // therefore needs items whose data starts out zeroed.
    std::memcpy(info[0].data, key_file + k_n_block, n_len);
    at += value_len;
    // The offsets run N 40, E 552, R^2 556, n0inv 1068, word count 1072, and the end is 1076.
    set_item(info[1], tvn_key_item_e, at, 4);
    std::memcpy(info[1].data, key_file + k_e_block, 4);
    at += 4;
    set_item(info[2], tvn_key_item_rr, at, value_len);
    at += value_len;
    uint32_t n0inv = 0;
    if (montgomery_constants(info[0].data, n_len, info[2].data, &n0inv) != 0)
        return 0;

    // Only a file that loads as a key gives a key record.
    {
        tvn_rsa_owner rsa;
        if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, key_file, key_size) != 0)
            return 0;
    }

    set_item(info[3], tvn_key_item_n0inv, at, 4);
    put_u32_le(info[3].data, n0inv);
    at += 4;
    set_item(info[4], tvn_key_item_e, at, 4);
    // The modulus length in words, 256 / 4 = 64 for a 2048-bit key.
    put_u32_le(info[4].data, static_cast<uint32_t>(n_len / 4));
    at += 4;
    if (blob_length != nullptr)
        *blob_length = at;
    return key_type;
}

int tvn_create_key_info_from_file_x(const char* path, tvn_key_info_item info[5],
                                    size_t* blob_length) {
    return on_key_file(path, [&](const uint8_t* key_file, size_t key_size) {
        return tvn_create_key_info_from_bytes_x(key_file, key_size, info, blob_length);
    });
}

// Collects N and E at their own lengths, so the blob size follows the key: 16 + 256 + 4 = 276
// bytes for 2048 bits and a one-word exponent. Unlike the current form it does not load the file
// as an RSA key; key_lookup does that itself before it builds the record.
int tvn_create_key_info_from_bytes(const uint8_t* key_file, size_t key_size,
                                   tvn_key_info_item info[2], size_t* blob_length) {
    int key_type = key_file_type(key_file, key_size);
    if (info == nullptr || key_type == tvn_key_type_none)
        return 0;
    uint32_t e_words = tvn_key_block_words(key_file + k_e_block);
    // The exponent may have several words here, but the count comes from the file and sets the
    // length of the copy below, so it is bounded first.
    if (e_words > tvn_key_block_max_words)
        return 0;
    size_t n_len = tvn_key_block_words(key_file + k_n_block) * size_t{4};
    size_t e_len = e_words * size_t{4};

    size_t at = k_older_items * tvn_key_item_header_size;
    set_item(info[0], tvn_key_item_n, at, n_len);
    std::memcpy(info[0].data, key_file + k_n_block, n_len);
    at += n_len;
    set_item(info[1], tvn_key_item_e, at, e_len);
    std::memcpy(info[1].data, key_file + k_e_block, e_len);
    at += e_len;
    if (blob_length != nullptr)
        *blob_length = at;
    return key_type;
}

int tvn_create_key_info_from_file(const char* path, tvn_key_info_item info[2],
                                  size_t* blob_length) {
    return on_key_file(path, [&](const uint8_t* key_file, size_t key_size) {
        return tvn_create_key_info_from_bytes(key_file, key_size, info, blob_length);
    });
}

int tvn_create_key_from_bytes_x(int hash_flag, const uint8_t* key_file, size_t key_size,
                                uint8_t* blob, size_t blob_capacity, uint8_t* header,
                                uint16_t base) {
    tvn_key_info_item info[k_current_items];
    // Stays 0 when the key info fails; make_record then sees no key and uses neither the length
    // nor the items.
    size_t blob_length = 0;
    int key_type = tvn_create_key_info_from_bytes_x(key_file, key_size, info, &blob_length);
    return make_record(hash_flag, key_type, info, k_current_items, blob_length, blob, blob_capacity,
                       header, base);
}

int tvn_create_key_from_file_x(int hash_flag, const char* path, uint8_t* blob, size_t blob_capacity,
                               uint8_t* header, uint16_t base) {
    return on_key_file(path, [&](const uint8_t* key_file, size_t key_size) {
        return tvn_create_key_from_bytes_x(hash_flag, key_file, key_size, blob, blob_capacity,
                                           header, base);
    });
}

int tvn_create_key_from_bytes(int hash_flag, const uint8_t* key_file, size_t key_size,
                              uint8_t* blob, size_t blob_capacity, uint8_t* header, uint16_t base) {
    tvn_key_info_item info[k_older_items];
    size_t blob_length = 0;
    int key_type = tvn_create_key_info_from_bytes(key_file, key_size, info, &blob_length);
    // The same final step as the current form with two items instead of five, so the hash of the
    // same key differs between the forms.
    return make_record(hash_flag, key_type, info, k_older_items, blob_length, blob, blob_capacity,
                       header, base);
}

int tvn_create_key_from_file(int hash_flag, const char* path, uint8_t* blob, size_t blob_capacity,
                             uint8_t* header, uint16_t base) {
    return on_key_file(path, [&](const uint8_t* key_file, size_t key_size) {
        return tvn_create_key_from_bytes(hash_flag, key_file, key_size, blob, blob_capacity, header,
                                         base);
    });
}

int tvn_key_hash_from_bytes_x(const uint8_t* key_file, size_t key_size, uint8_t hash[32]) {
    uint8_t header[tvn_key_record_header_size];
    uint8_t blob[tvn_key_blob_size];
    tvn_key_record_header_init(header);
    // The blob is only scratch for the hash and holds values derived from the public key. The
    // return value is 0 either way, so the type byte below decides.
    tvn_create_key_from_bytes_x(1, key_file, key_size, blob, sizeof blob, header, 0);
    // No key has type 0, below the hash types, and so gives -1 with the caller's hash untouched.
    if (header[tvn_key_rec_type_offset] < tvn_key_type_hash_first || hash == nullptr)
        return -1;
    std::memcpy(hash, header + tvn_key_rec_hash_offset, tvn_key_hash_size);
    return 0;
}

int tvn_key_hash_from_file_x(const char* path, uint8_t hash[32]) {
    // An unreadable file reaches the byte variant as null with size 0 and gives -1.
    return on_key_file(path, [&](const uint8_t* key_file, size_t key_size) {
        return tvn_key_hash_from_bytes_x(key_file, key_size, hash);
    });
}
