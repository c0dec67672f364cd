/*
 * Lays out a signed image in one zero-filled buffer, then signs or hashes it in place. The header
 * is computed first and fixes the total size; the key record or zero area and the payload are
 * copied in behind the signature area. Bytes that the digest covers have to be final before
 * tvn_signed_image_digest runs, and the digest or RSA signature goes in last, ahead of the hashed
 * range. The keyed and unkeyed forms share this path and differ in record size, signature length
 * and the checks in between. On failure tvn_signed_image_build leaves no partial image.
 */
#include "tool/stages/signed_image.h"

#include "tool/common/bytes.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"

#include <cstdio>
#include <cstring>

#include <mbedtls/sha256.h>

namespace {

constexpr uint8_t k_magic[4] = {'@', 'T', 'V', 'N'};
constexpr uint32_t k_sig_type_keyed = 1;
constexpr uint32_t k_sig_type_unkeyed = 0;
constexpr size_t k_sector = 512;
constexpr size_t k_unkeyed_sig_length = 32;
// With a sector skip k the hashed range starts at 512k - 16 in the image:
// the sector boundary 512k of the BL2 area, where the image stands at 16.
constexpr size_t k_skip_sig_bias = 80;
constexpr size_t k_blob_capacity = 8192;
// Offset of the word count inside a current key blob.
constexpr size_t k_blob_word_count =
    tvn_key_blob_items * tvn_key_item_header_size + tvn_vkey_words_offset;
// The total size is a u32 field.
constexpr size_t k_max_payload = 0xFFFFFFFFu - tvn_sig_image_unkeyed_payload_offset;

size_t round_up_16(size_t n) {
    return (n + 15) & ~static_cast<size_t>(15);
}

// The keyed record: the 48-byte header and the blob zero-padded to the
// budget, with the key type the record builder stored.
struct keyed_record {
    std::vector<uint8_t> bytes;
    // Stays 0 when the budget check fails; build refuses a finished record whose type is 0.
    uint8_t key_type = 0;
};

// A blob length of 0 or less is no error here: the record is finished with a zero blob and build
// decides later by key_type.
int make_keyed_record(const tvn_signed_image_params& p, keyed_record& rec) {
    uint8_t header[tvn_key_record_header_size];
    tvn_key_record_header_init(header);
    std::vector<uint8_t> blob(k_blob_capacity, 0);
    int blob_length =
        tvn_create_key_from_bytes_x(0, p.key_file, p.key_file_size, blob.data(), blob.size(),
                                    header, static_cast<uint16_t>(tvn_sig_image_key_blob_offset));
    size_t length = blob_length > 0 ? static_cast<size_t>(blob_length) : 0;
    // The rounding counts against the budget: the default 1208 is not a multiple of 16, so a
    // 1200-byte blob fits, while 1201 bytes round up to 1216 and fail.
    if (length > blob.size() || round_up_16(length) > p.blob_budget)
        return tvn_sig_build_blob_budget;
    rec.bytes.assign(tvn_key_record_header_size + p.blob_budget, 0);
    memcpy(rec.bytes.data(), header, sizeof header);
    memcpy(rec.bytes.data() + sizeof header, blob.data(), length);
    rec.key_type = header[tvn_key_rec_type_offset];
    return tvn_sig_build_ok;
}

// Example, keyed with the default budget, a 256-byte signature and a 4096-byte payload:
// payload_offset is 576 + 1256 = 1832, total 5928, hash_start 64 + 256 = 320 and the hashed size
// 5608. The hashed range thus takes in the unused zero rest of the signature area.
void write_header(uint8_t* h, const tvn_signed_image_params& p, uint32_t sig_type,
                  uint32_t sig_length, uint32_t key_type, uint32_t record_size) {
    uint32_t payload_offset = static_cast<uint32_t>(tvn_sig_image_key_record_offset) + record_size;
    uint32_t total = payload_offset + static_cast<uint32_t>(p.payload_size);
    uint32_t hash_start = static_cast<uint32_t>(tvn_sig_image_sig_offset) + sig_length;
    memset(h, 0, tvn_sig_image_header_size);
    memcpy(h + tvn_sig_hdr_magic, k_magic, sizeof k_magic);
    h[tvn_sig_hdr_header_size] = static_cast<uint8_t>(tvn_sig_image_header_size);
    h[tvn_sig_hdr_root_index] = p.root_index;
    h[tvn_sig_hdr_const_a] = 1;
    h[tvn_sig_hdr_const_b] = 1;
    put_u32_le(h + tvn_sig_hdr_total_size, total);
    put_u32_le(h + tvn_sig_hdr_sig_type, sig_type);
    put_u32_le(h + tvn_sig_hdr_sig_offset, static_cast<uint32_t>(tvn_sig_image_sig_offset));
    put_u32_le(h + tvn_sig_hdr_sig_area_size, static_cast<uint32_t>(tvn_sig_image_sig_area_size));
    put_u32_le(h + tvn_sig_hdr_hash_start, hash_start);
    put_u32_le(h + tvn_sig_hdr_key_type, key_type);
    put_u32_le(h + tvn_sig_hdr_key_record_offset,
               static_cast<uint32_t>(tvn_sig_image_key_record_offset));
    put_u32_le(h + tvn_sig_hdr_key_record_size, record_size);
    put_u32_le(h + tvn_sig_hdr_hashed_size, total - hash_start);
    put_u32_le(h + tvn_sig_hdr_payload_offset, payload_offset);
    put_u32_le(h + tvn_sig_hdr_payload_size, static_cast<uint32_t>(p.payload_size));
}

// The first mark repeats what write_header stored. The others lie in the record area, which ends
// at 4080, so they fit even with an empty payload and leave the payload alone.
void write_unkeyed_marks(std::vector<uint8_t>& image) {
    put_u32_le(image.data() + tvn_sig_mark_record_offset_a,
               static_cast<uint32_t>(tvn_sig_image_key_record_offset));
    put_u16_le(image.data() + tvn_sig_mark_data_offset_a,
               static_cast<uint16_t>(tvn_sig_image_key_data_offset));
    put_u32_le(image.data() + tvn_sig_mark_record_offset_b,
               static_cast<uint32_t>(tvn_sig_image_key_record_offset));
    put_u16_le(image.data() + tvn_sig_mark_data_offset_b,
               static_cast<uint16_t>(tvn_sig_image_key_data_offset));
}

// The stage writers' check that the key record sits where readers look.
int layout_check(const tvn_signed_image_params& p, const std::vector<uint8_t>& image) {
    uint32_t ch1 = get_u32_le(image.data() + tvn_sig_hdr_key_record_offset);
    if (ch1 != tvn_sig_image_key_record_offset) {
        printf("tvn log : sig fail! Ln=%d ch1=0x%x\n", tvn_release_code(p.layout_line_ch1), ch1);
        return tvn_sig_build_layout;
    }
    uint16_t chk3 = get_u16_le(image.data() + tvn_sig_mark_data_offset_a);
    if (chk3 != tvn_sig_image_key_data_offset) {
        // chk4 is only printed, not judged. With the default budget, a keyed image whose payload
        // is under 1018 bytes ends before offset 2850, hence the range test.
        uint16_t chk4 = tvn_range_ok(tvn_sig_mark_data_offset_b, 2, image.size())
                            ? get_u16_le(image.data() + tvn_sig_mark_data_offset_b)
                            : 0;
        printf("tvn log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n",
               tvn_release_code(p.layout_line_chk3), chk3, chk4);
        return tvn_sig_build_layout;
    }
    return tvn_sig_build_ok;
}

int build(const tvn_signed_image_params& p, std::vector<uint8_t>& image) {
    // A null payload is accepted when its size is 0. The upper bound keeps 4080 + payload_size
    // within the u32 total.
    if ((p.payload == nullptr && p.payload_size != 0) || p.payload_size > k_max_payload)
        return tvn_sig_build_bad_params;
    const bool keyed = p.key_file != nullptr;
    // Skip 4 puts the hash start at 2032, still inside the unkeyed record area, so the hashed size
    // cannot go below zero.
    if (!keyed && p.sector_skip > tvn_sig_image_max_sector_skip)
        return tvn_sig_build_bad_params;

    // The signer's context is loaded last: the loader sets the key-format
    // flag that the private operation reads, and building the key record
    // loads the key into a context of its own.
    tvn_rsa_owner rsa;
    keyed_record rec;
    size_t sig_length = k_unkeyed_sig_length;
    if (keyed) {
        // The result is held back until the key has loaded, so that an unloadable key file is
        // reported as tvn_sig_build_key_load and not as a budget failure.
        int record_rc = make_keyed_record(p, rec);
        if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, p.key_file, p.key_file_size) != 0)
            return tvn_sig_build_key_load;
        if (record_rc != tvn_sig_build_ok)
            return record_rc;
        sig_length = mbedtls_rsa_get_len(&rsa.ctx);
        if (sig_length == 0 || sig_length > tvn_sig_image_sig_area_size)
            return tvn_sig_build_sig_length;
    } else if (p.sector_skip != 0) {
        // This length only moves the hash start; the stored digest is still 32 bytes. Skip 1 gives
        // 512 - 80 = 432 and a hash start of 64 + 432 = 496.
        sig_length = k_sector * p.sector_skip - k_skip_sig_bias;
    }

    const uint32_t record_size =
        static_cast<uint32_t>(keyed ? rec.bytes.size() : tvn_sig_image_unkeyed_record_size);
    uint8_t header[tvn_sig_image_header_size];
    write_header(header, p, keyed ? k_sig_type_keyed : k_sig_type_unkeyed,
                 static_cast<uint32_t>(sig_length), keyed ? rec.key_type : 0, record_size);
    const size_t total = get_u32_le(header + tvn_sig_hdr_total_size);

    image.assign(total, 0);
    memcpy(image.data(), header, sizeof header);
    size_t at = tvn_sig_image_key_record_offset;
    if (keyed)
        memcpy(image.data() + at, rec.bytes.data(), rec.bytes.size());
    at += record_size;
    if (p.payload_size != 0)
        memcpy(image.data() + at, p.payload, p.payload_size);
    at += p.payload_size;
    if (at != total) {
        if (p.report_internal)
            printf("tvn log : internal error!");
        return tvn_sig_build_internal;
    }

    // Has to come before the digest, as marks can lie in the hashed range: with skip 0 it starts
    // at 96 and covers those at 600, 2284 and 2848.
    if (!keyed)
        write_unkeyed_marks(image);
    if (keyed && p.layout_line_ch1 != 0) {
        int rc = layout_check(p, image);
        if (rc != tvn_sig_build_ok)
            return rc;
    }
    if (keyed) {
        // A record without a key, or a signature of another length than the
        // key's words, would give an image that no verifier accepts.
        if (rec.key_type == 0)
            return tvn_sig_build_key_record;
        uint32_t words =
            get_u32_le(rec.bytes.data() + tvn_key_record_header_size + k_blob_word_count);
        // Multiplied in 64 bits so that a huge count cannot wrap to a match: 64 words give 256,
        // but in 32 bits 0x40000040 words would give 256 as well.
        if (static_cast<uint64_t>(words) * 4 != sig_length)
            return tvn_sig_build_sig_length;
    }

    uint8_t digest[tvn_sig_image_digest_size];
    // The signature bytes lie between the header and hash_start, outside both hashed pieces, so
    // storing them afterwards does not change the digest.
    if (tvn_signed_image_digest(image.data(), image.size(), digest) != 0)
        return tvn_sig_build_internal;
    if (keyed) {
        if (tvn_rsa_sign_sha256(&rsa.ctx, digest, image.data() + tvn_sig_image_sig_offset) != 0)
            return tvn_sig_build_sign;
    } else {
        memcpy(image.data() + tvn_sig_image_sig_offset, digest, sizeof digest);
    }
    return tvn_sig_build_ok;
}

} // namespace

int tvn_signed_image_build(const tvn_signed_image_params& params, std::vector<uint8_t>& image) {
    int rc = build(params, image);
    if (rc != tvn_sig_build_ok)
        image.clear();
    return rc;
}

// Follows the header's own hash fields and not the layout constants, so it serves both forms and
// the sector skips alike. The contents of digest count only when 0 is returned.
int tvn_signed_image_digest(const uint8_t* image, size_t size, uint8_t digest[32]) {
    if (image == nullptr || size < tvn_sig_image_header_size)
        return -1;
    uint32_t hash_start = get_u32_le(image + tvn_sig_hdr_hash_start);
    uint32_t hashed_size = get_u32_le(image + tvn_sig_hdr_hashed_size);
    if (!tvn_range_ok(hash_start, hashed_size, size))
        return -1;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    int rc = mbedtls_sha256_starts_ret(&sha, 0);
    if (rc == 0)
        rc = mbedtls_sha256_update_ret(&sha, image, tvn_sig_image_header_size);
    if (rc == 0)
        rc = mbedtls_sha256_update_ret(&sha, image + hash_start, hashed_size);
    if (rc == 0)
        rc = mbedtls_sha256_finish_ret(&sha, digest);
    mbedtls_sha256_free(&sha);
    return rc == 0 ? 0 : -1;
}
