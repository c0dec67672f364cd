/*
 * Builds valid key files, key records and key matrices in memory, for fuzz targets to use as
 * starting inputs. They are derived from a small set of RSA keys that key() generates on first use
 * and keeps for the life of the process, so different forms of one id belong to the same key. The
 * public functions take that stored form and blank, cut, convert or wrap it; record_of() turns it
 * into records, from which the matrices and the signed image are put together. The field functions
 * return offsets of length, count and type fields, shifted by where the structure sits in a seed.
 * A step that fails aborts the process, so no half-built seed is returned.
 */
#include "fuzz/fuzz_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>

#include "tool/common/bytes.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/stages/signed_image.h"

namespace {

constexpr int k_key_count = 2;
constexpr unsigned k_key_bits = 1024;
constexpr int k_key_exponent = 65537;
constexpr size_t k_pem_line_width = 64;

[[noreturn]] void seed_failure(const char* what) {
    fprintf(stderr, "fuzz seeds: %s failed\n", what);
    abort();
}

// Generates keys until one passes tvn_key_fits_block_form, since the rest of the file stores the
// values in fixed-size blocks. The context is freed and set up again in each round, which discards
// the rejected key.
void generate(mbedtls_rsa_context* rsa) {
    mbedtls_ctr_drbg_context* drbg = nullptr;
    if (tvn_rsa_drbg(&drbg) != 0)
        seed_failure("drbg");
    for (;;) {
        mbedtls_rsa_free(rsa);
        tvn_rsa_init(rsa);
        if (mbedtls_rsa_gen_key(rsa, mbedtls_ctr_drbg_random, drbg, k_key_bits, k_key_exponent) !=
            0)
            seed_failure("key generation");
        if (tvn_key_fits_block_form(rsa))
            return;
    }
}

struct seed_key {
    std::vector<uint8_t> ned;
    std::vector<uint8_t> der;
};

// A non-empty ned marks a key as made. Ids wrap around the key count, so 0 and 2 name the same
// key, and the returned reference stays valid because the array is static.
const seed_key& key(int id) {
    static seed_key keys[k_key_count];
    seed_key& k = keys[id % k_key_count];
    if (!k.ned.empty())
        return k;
    tvn_rsa_owner rsa;
    generate(&rsa.ctx);
    k.ned.assign(tvn_key_file_size, 0);
    // These point at the numbers to be written out, taken from the context, so rsa has to stay
    // alive while the blocks are filled.
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(&rsa.ctx, values);
    for (size_t i = 0; i < tvn_key_block_values; ++i) {
        if (tvn_key_block_put(values[i], k.ned.data() + i * tvn_key_block_size) != 0)
            seed_failure("key block");
    }
    tvn_key_trailer_put(
        k.ned.data() + tvn_key_blocks_size, "fuzz",
        tvn_key_trailer_label(static_cast<int>(k_key_bits), k_key_exponent, tvn_kind_ned, true));
    size_t bad_width = 0;
    if (tvn_rsa_pem_der(&rsa.ctx, k.der, &bad_width) != 0)
        seed_failure("PEM DER");
    return k;
}

// Joins the record header and the used part of the blob. A hash_flag of 0 is used here for the
// full key record and 1 for the matrix entries.
std::vector<uint8_t> record_of(const std::vector<uint8_t>& key_file, int hash_flag) {
    uint8_t header[tvn_key_record_header_size];
    std::vector<uint8_t> blob(8192);
    tvn_key_record_header_init(header);
    int length = tvn_create_key_from_bytes_x(hash_flag, key_file.data(), key_file.size(),
                                             blob.data(), blob.size(), header, 0);
    // Success is read from the type field of the header, which must have moved away from "none".
    // Only then is length used to copy from the blob.
    if (header[tvn_key_rec_type_offset] == tvn_key_type_none)
        seed_failure("key record");
    std::vector<uint8_t> record(header, header + sizeof header);
    record.insert(record.end(), blob.begin(), blob.begin() + length);
    return record;
}

} // namespace

const std::vector<uint8_t>& tvn_fuzz_key_ned(int id) {
    return key(id).ned;
}

std::vector<uint8_t> tvn_fuzz_key_nex(int id) {
    std::vector<uint8_t> file = key(id).ned;
    // The private blocks hold filler in a public file.
    for (size_t i = tvn_key_d; i < tvn_key_block_values; ++i)
        std::memset(file.data() + i * tvn_key_block_size, 0x5A, tvn_key_block_size);
    return file;
}

std::vector<uint8_t> tvn_fuzz_key_nxd(int id) {
    std::vector<uint8_t> file = key(id).ned;
    // Only the block of the public exponent is overwritten; the private values remain.
    std::memset(file.data() + tvn_key_e * tvn_key_block_size, 0x5A, tvn_key_block_size);
    return file;
}

std::vector<uint8_t> tvn_fuzz_key_short(size_t size, int id) {
    const std::vector<uint8_t>& ned = key(id).ned;
    // Takes the leading blocks only, then fills up with zeros to the requested size, or cuts them
    // if that size is smaller.
    std::vector<uint8_t> file(ned.begin(), ned.begin() + tvn_key_short_blocks_size);
    file.resize(size, 0);
    return file;
}

std::vector<uint8_t> tvn_fuzz_key_txt(int id) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (f == nullptr)
        seed_failure("memory stream");
    int rc = tvn_rsa_gen_txt(key(id).ned.data(), f);
    // The text pointer and size of a memory stream are settled by closing it, so this comes before
    // they are read. The buffer then belongs to the caller and is freed after the copy.
    fclose(f);
    if (rc != 0)
        seed_failure("TXT form");
    std::vector<uint8_t> file(text, text + size);
    free(text);
    return file;
}

std::vector<uint8_t> tvn_fuzz_key_pem(int id) {
    const std::vector<uint8_t>& der = key(id).der;
    std::string coded = Encrypt(der.data(), der.size());
    std::string text = tvn_pem_begin(tvn_pem_rsa_label) + "\n";
    // Breaks the text into PEM lines, with substr shortening the last one: 150 characters become
    // lines of 64, 64 and 22.
    for (size_t i = 0; i < coded.size(); i += k_pem_line_width)
        text += coded.substr(i, k_pem_line_width) + "\n";
    text += tvn_pem_end(tvn_pem_rsa_label) + "\n";
    const uint8_t aes[96] = {1, 2, 3, 4, 5, 6, 7, 8};
    text += tvn_pem_begin(tvn_pem_aes_label) + "\n" + Encrypt(aes, sizeof aes) + "\n" +
            tvn_pem_end(tvn_pem_aes_label) + "\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> tvn_fuzz_key_record(int id) {
    return record_of(key(id).ned, 0);
}

std::vector<uint8_t> tvn_fuzz_verifier_key(int id) {
    std::vector<uint8_t> record = tvn_fuzz_key_record(id);
    // The data offset in the header counts from the end of the header, hence the addition. The
    // range is checked before the slice is taken.
    size_t at = tvn_key_record_header_size + get_u16_le(record.data() + tvn_key_rec_data_offset);
    if (!tvn_range_ok(at, tvn_verifier_key_size, record.size()))
        seed_failure("verifier key");
    return std::vector<uint8_t>(record.begin() + at, record.begin() + at + tvn_verifier_key_size);
}

std::vector<uint8_t> tvn_fuzz_key_matrix() {
    std::vector<uint8_t> matrix(tvn_key_matrix_size);
    tvn_key_matrix_header_init(matrix.data());
    // The first entries are hash records of the keys made here, so a lookup of one of those keys
    // can find a match.
    for (int i = 0; i < k_key_count; ++i) {
        std::vector<uint8_t> hash_record = record_of(key(i).ned, 1);
        std::memcpy(matrix.data() + tvn_kmx_entries_offset + i * tvn_kmx_entry_size,
                    hash_record.data(), tvn_kmx_entry_size);
    }
    // The other entries are hash records of no key.
    for (size_t i = k_key_count; i < tvn_kmx_entry_count; ++i) {
        uint8_t* entry = matrix.data() + tvn_kmx_entries_offset + i * tvn_kmx_entry_size;
        tvn_key_record_header_init(entry);
        entry[tvn_key_rec_type_offset] = tvn_key_type_hash_first;
        // The fill byte depends on the index, which keeps these entries distinct from one another.
        std::memset(entry + tvn_key_rec_hash_offset, static_cast<int>(0xA0 + i), tvn_key_hash_size);
    }
    return matrix;
}

std::vector<uint8_t> tvn_fuzz_key_matrix_pair() {
    // Both halves come out the same, because they are built from the same stored keys.
    std::vector<uint8_t> pair = tvn_fuzz_key_matrix();
    std::vector<uint8_t> user = tvn_fuzz_key_matrix();
    pair.insert(pair.end(), user.begin(), user.end());
    return pair;
}

std::vector<uint8_t> tvn_fuzz_signed_key_matrix() {
    std::vector<uint8_t> pair = tvn_fuzz_key_matrix_pair();
    tvn_signed_image_params params;
    // The parameters hold pointers, so pair and the stored key file must remain in place until the
    // build returns.
    params.payload = pair.data();
    params.payload_size = pair.size();
    params.key_file = key(0).ned.data();
    params.key_file_size = key(0).ned.size();
    std::vector<uint8_t> image;
    if (tvn_signed_image_build(params, image) != tvn_sig_build_ok)
        seed_failure("signed image");
    // Zeros go in front so that the signed image ends exactly at the full size. The image must not
    // be larger than that size, or the unsigned subtraction would wrap.
    std::vector<uint8_t> signed_matrix(tvn_signed_key_matrix_size - image.size(), 0);
    signed_matrix.insert(signed_matrix.end(), image.begin(), image.end());
    return signed_matrix;
}

std::vector<size_t> tvn_fuzz_key_block_fields(size_t base, size_t file_size) {
    std::vector<size_t> fields;
    // A four-byte count is listed only if it lies wholly inside file_size, so short key files
    // yield fewer offsets.
    for (size_t at = tvn_key_block_count_offset; at + 4 <= file_size; at += tvn_key_block_size)
        fields.push_back(base + at);
    return fields;
}

// base is the position of the record within the seed, zero if the record is the whole input.
std::vector<size_t> tvn_fuzz_key_record_fields(size_t base) {
    std::vector<size_t> fields;
    for (size_t at :
         {tvn_key_rec_size_offset, tvn_key_rec_header_size_offset, tvn_key_rec_item_count_offset,
          tvn_key_rec_base_offset, tvn_key_rec_blob_size_offset, tvn_key_rec_data_offset,
          tvn_key_rec_data_size_offset})
        fields.push_back(base + at);
    // The item headers of the blob: type, offset, length.
    for (size_t i = 0; i < tvn_key_blob_items; ++i)
        fields.push_back(base + tvn_key_record_header_size + i * tvn_key_item_header_size);
    return fields;
}

std::vector<size_t> tvn_fuzz_key_matrix_fields(size_t base) {
    std::vector<size_t> fields = {base + tvn_kmx_header_size_offset,
                                  base + tvn_kmx_total_size_offset, base + tvn_kmx_count_offset};
    // The size and type of each entry are listed, including the entries that belong to no key.
    for (size_t i = 0; i < tvn_kmx_entry_count; ++i) {
        size_t entry = base + tvn_kmx_entries_offset + i * tvn_kmx_entry_size;
        fields.push_back(entry + tvn_key_rec_size_offset);
        fields.push_back(entry + tvn_key_rec_type_offset);
    }
    return fields;
}
