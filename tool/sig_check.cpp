// sigchk: the root key hash of the pattern, the key chain to BL2, the FIP
// block and every stage of a boot package, on the older road (control
// blocks under a raw RSA block) or the current one (PKCS#1 v1.5 signatures).
#include "tool/sig_check.h"

#include "min_rsa/min_rsa.h"
#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/efuse/efuse_protect.h"
#include "tool/handlers.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_record.h"
#include "tool/release.h"
#include "tool/stages/control_block.h"
#include "tool/stages/signed_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Chain check codes, in the order of the header tests.
constexpr int k_bad_magic = 13850;
constexpr int k_bad_const_a = 13868;
constexpr int k_bad_const_b = 13872;
constexpr int k_bad_header_size = 13875;
constexpr int k_bad_sig_offset = 13880;
constexpr int k_bad_sig_type = 13886;
// Only printed by the digest-only path, never returned; the 0.10 build shows it as 13675.
constexpr int k_normal_check_line = 13931;

// Type 0 means a bare digest in place of a signature; types 1 to 3 all take the same RSA path.
constexpr uint32_t k_max_sig_type = 3;
// Scratch space for the RSA routines, counted in 32-bit words: 512 for the chain and 1024 for the
// FIP block and stages, both on the stack.
constexpr size_t k_chain_workspace_words = 2048 / 4;
constexpr size_t k_stage_workspace_words = 4096 / 4;

// Road codes: older / current.
struct road_codes {
    // Returned when either input file is missing, before anything is read.
    int file_gone;
    // Covers an unreadable package, a pattern or package that is too short, and a BL2 area that
    // cannot be decrypted.
    int cannot_read;
    int root_hash;
    // Both offsets count from the start of the restored pattern: where its root key hash and its
    // AES key stand on this road.
    size_t hash_offset;
    size_t aes_offset;
};
constexpr road_codes k_old_road = {20501, 20520, 20580, tvn_sigchk_old_hash_offset,
                                   tvn_sigchk_old_aes_offset};
constexpr road_codes k_v3_road = {20751, 20772, 20836, tvn_sigchk_v3_hash_offset,
                                  tvn_sigchk_v3_aes_offset};

// sigchk's options.
enum : int {
    // These values index the options array, and the short values '0' to '3' in the table below
    // follow the same order, so a new option has to be added to both and the slot count raised.
    k_opt_efuse = 0,
    k_opt_uboot = 1,
    k_opt_kernel = 2,
    k_opt_level = 3,
    k_option_slots = 4,
};
const struct option k_options[] = {
    {"efuse", required_argument, nullptr, '0'},
    {"uboot", required_argument, nullptr, '1'},
    {"kernel", required_argument, nullptr, '2'},
    {"level", required_argument, nullptr, '3'},
    {nullptr, 0, nullptr, 0},
};

uint32_t key_words(const uint8_t* key) {
    return get_u32_le(key + tvn_vkey_words_offset);
}

// Accepts moduli of 1024, 2048 and 4096 bits. A signature is as long as the modulus, 4 bytes a
// word, so this also limits signatures to 128, 256 or 512 bytes.
bool words_ok(uint32_t words) {
    return words == 32 || words == 64 || words == 128;
}

// 64 words give 2048. The count is taken as the key holds it, even one that words_ok refuses, so
// the result serves the printed lines only.
int key_bits(const uint8_t* key) {
    return static_cast<int>(32u * key_words(key));
}

// The value of the first differing byte pair, 0 when equal.
int byte_difference(const uint8_t* a, const uint8_t* b, size_t n) {
    // 0x10 against 0x12 gives -2. The digest-only check returns this value as its result code, so
    // a mismatch there is a number from -255 to 255 other than 0.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return 0;
}

void print_sig_failed() {
    printf("tvn log : sig check failed...\n");
}

void print_keymax_fail() {
    printf("tvn log: check keymax of root key fail!\n");
}

// The header tests of a signed image, in the order the codes give.
int check_image_header(const uint8_t* image) {
    // Reads at fixed offsets without a length, so the caller must first make sure that a whole
    // header is there.
    if (std::memcmp(image + tvn_sig_hdr_magic, "@TVN", 4) != 0)
        return k_bad_magic;
    if (image[tvn_sig_hdr_const_a] != 1)
        return k_bad_const_a;
    if (image[tvn_sig_hdr_const_b] != 1)
        return k_bad_const_b;
    if (image[tvn_sig_hdr_header_size] != tvn_sig_image_header_size)
        return k_bad_header_size;
    // The field may hold one value only, which is why the later code reads the signature at the
    // constant offset rather than at the field's.
    if (get_u32_le(image + tvn_sig_hdr_sig_offset) != tvn_sig_image_sig_offset)
        return k_bad_sig_offset;
    uint32_t type = get_u32_le(image + tvn_sig_hdr_sig_type);
    uint32_t area = get_u32_le(image + tvn_sig_hdr_sig_area_size);
    // The area size counts only when there is a signature: type 0 passes with any area, type 1
    // needs 128, 256 or 512 bytes.
    if (type > k_max_sig_type || (type != 0 && area != 128 && area != 256 && area != 512))
        return k_bad_sig_type;
    return 0;
}

// The signed key matrix image carries exactly the key matrix pair as its
// whole, fully hashed payload: the root key hash was taken at area 1848,
// and the chain must read the same matrices.
bool top_image_layout_ok(const uint8_t* image) {
    uint32_t total = get_u32_le(image + tvn_sig_hdr_total_size);
    uint32_t hash_start = get_u32_le(image + tvn_sig_hdr_hash_start);
    uint32_t hashed = get_u32_le(image + tvn_sig_hdr_hashed_size);
    // The hashed range must run to the very end, so no byte of the matrices behind its start
    // escapes the digest. The sum is taken in 64 bits because in 32 bits a start of 0xFFFFFF00
    // with a length of 0x900 would wrap to 0x800.
    return total == tvn_sigchk_kmx_image_total &&
           get_u32_le(image + tvn_sig_hdr_payload_offset) == tvn_sigchk_kmx_payload_offset &&
           get_u32_le(image + tvn_sig_hdr_payload_size) == tvn_sigchk_kmx_payload_size &&
           uint64_t{hash_start} + hashed == total;
}

// The top of the chain: the signer must be a root key of a valid root key
// matrix; the next image must be signed by a user key.
int check_root_signer(const uint8_t* image, size_t size, const uint8_t key_hash[32],
                      uint32_t* entry) {
    // The layout comes first, since the matrices are then read at constant offsets.
    if (!top_image_layout_ok(image)) {
        print_keymax_fail();
        return -1;
    }
    // The payload holds the root matrix with the user matrix directly behind it.
    const uint8_t* root = image + tvn_sigchk_kmx_payload_offset;
    const uint8_t* user = root + tvn_key_matrix_size;
    // The matrix must be valid in itself before a match in it counts for anything.
    if (tvn_kv_verify_key_matrix(root, tvn_key_matrix_size, 1) != 0) {
        print_keymax_fail();
        return -1;
    }
    if (tvn_key_match_check(root, tvn_key_matrix_size, key_hash) != 0) {
        printf("tvn log: PUK is not a valid root key!\n");
        printf("tvn log : keymax...\n");
        tvn_u8_printf(root, tvn_key_matrix_size);
        printf("tvn log : PUK...\n");
        tvn_u8_printf(key_hash, tvn_key_hash_size);
        printf("tvn log : \n");
        return -1;
    }
    // The caller has already checked that total does not exceed size, so size - total cannot wrap
    // below.
    uint32_t total = get_u32_le(image + tvn_sig_hdr_total_size);
    if (entry != nullptr)
        *entry = total;
    // Passing the user matrix makes this call the last one, as only a null matrix leads back here.
    // It also adds the next image's payload offset to the entry: a first image of 2000 bytes and a
    // payload offset of 512 give 2512, counted from the start of the first image.
    return tvn_sig_check_buffer_fix_x(image + total, size - total, user, entry);
}

// --- current road -------------------------------------------------------

void print_v3_verdict(int bits, int rc) {
    printf("tvn log : R-%d check %s!\n", bits, rc == 0 ? "pass" : "fail");
}

// Tells a block stored plain from an encrypted one; both words must match before decryption is
// skipped.
bool fip_block_plain(const uint8_t* block) {
    return get_u32_le(block + tvn_fip_toc_name_offset) == tvn_fip_toc_name &&
           get_u32_le(block + tvn_fip_toc_serial_offset) == tvn_fip_toc_serial;
}

bool bl3x_header_plain(const uint8_t* stage) {
    return std::memcmp(stage + tvn_bl3x_magic_offset, "@TVN", 4) == 0 &&
           get_u64_le(stage + tvn_bl3x_payload_offset_offset) == tvn_bl3x_sig_header_size;
}

// A PKCS#1 v1.5 signature in the last 4n bytes of `data` over bytes
// `from` to the signature.
int check_tail_signature(const uint8_t* key, const uint8_t* data, size_t size, size_t from,
                         int fail_code) {
    // With 1024 bytes, `from` 16 and a 64-word key, the signature starts at 768 and the digest
    // covers the 752 bytes from 16 to 767. The caller's code is returned for every kind of
    // failure.
    uint32_t words = key_words(key);
    if (!words_ok(words))
        return fail_code;
    size_t sig_len = 4u * words;
    // Keeps the subtraction in the digest length from wrapping.
    if (size < from + sig_len)
        return fail_code;
    uint8_t digest[32];
    if (tvn_sha256(data + from, size - sig_len - from, digest) != 0)
        return fail_code;
    uint32_t workspace[k_stage_workspace_words];
    // rsa_verify answers 1 for a good signature, the reverse of the zero-is-success rule used
    // here.
    return rsa_verify(key, data + size - sig_len, digest, workspace) == 1 ? 0 : fail_code;
}

const uint8_t* v3_info_block(const tvn_sig_road& road, int index) {
    // The index is not checked here; -1, which stands for the FIP block itself, must not get this
    // far.
    return road.fip_hdr_v3 + tvn_fip_v3_info_offset +
           static_cast<size_t>(index) * tvn_fip_v3_info_size;
}

const uint8_t* v3_entry(const tvn_sig_road& road, int index) {
    return road.fip_hdr_v3 + tvn_fip_v3_entries_offset +
           static_cast<size_t>(index) * tvn_fip_entry_size;
}

int check_fip_block_v3(const tvn_sig_road& road, uint8_t* block, size_t size) {
    if (size < tvn_sigchk_fip_size)
        return tvn_sigchk_v3_header_bounds;
    // Decrypts in place, so the stage table and the per-stage keys can be read from the package
    // afterwards. A wrong key only leaves bytes that fail the signature below.
    if (!fip_block_plain(block) &&
        tvn_aes_cbc_buffer(block, tvn_sigchk_fip_size, road.aes_key, tvn_aes_decrypt) != 0)
        return tvn_sigchk_v3_cbc_length;
    // The FIP block's key comes from the BL2 area, so that area must be in plain form by now.
    const uint8_t* key = road.bl2 + tvn_sigchk_bl2_key_offset;
    return check_tail_signature(key, block, tvn_sigchk_fip_size, tvn_fip_toc_name_offset,
                                tvn_sigchk_v3_sig_failed);
}

// BL31 to BL33: the BL3x signature header, then the payload.
int check_bl3x_stage(const tvn_sig_road& road, uint8_t* stage, size_t size, int index) {
    // The FIP block supplies both the AES key and the verifier key of this stage, so it has to be
    // decrypted and checked before any stage.
    const uint8_t* info = v3_info_block(road, index);
    if (size < tvn_bl3x_sig_header_size)
        return tvn_sigchk_v3_header_bounds;
    // Header and payload are encrypted as one run, so the whole stage is decrypted or none of it.
    if (!bl3x_header_plain(stage)) {
        if (size % 16 != 0)
            return tvn_sigchk_v3_cbc_length;
        if (tvn_aes_cbc_buffer(stage, size, info + tvn_fip_v3_info_aes_offset, tvn_aes_decrypt) !=
            0)
            return tvn_sigchk_v3_cbc_length;
    }
    // The signature covers header bytes only. The payload is tied to it through the length and
    // digest in that header, which are trusted only once this has passed.
    int rc =
        check_tail_signature(info + tvn_fip_v3_info_key_offset, stage, tvn_bl3x_sig_header_size,
                             tvn_bl3x_signed_from, tvn_sigchk_v3_sig_failed);
    if (rc != 0)
        return rc;
    // The length is a 64-bit field and is compared before it is narrowed to size_t; size is at
    // least one header here, so the subtraction cannot wrap.
    uint64_t length = get_u64_le(stage + tvn_bl3x_payload_length_offset);
    if (length > size - tvn_bl3x_sig_header_size)
        return tvn_sigchk_v3_header_bounds;
    uint8_t digest[32];
    if (tvn_sha256(stage + tvn_bl3x_sig_header_size, static_cast<size_t>(length), digest) != 0)
        return tvn_sigchk_v3_digest;
    return std::memcmp(digest, stage + tvn_bl3x_digest_offset, sizeof digest) == 0
               ? 0
               : tvn_sigchk_v3_digest;
}

// BL30: a BL30 signer's file (its key matrix image at 16, the BL30 image
// behind it), stored plain or under the BL30 method with the pattern's key.
int check_bl30_stage(const tvn_sig_road& road, uint8_t* stage, size_t size) {
    if (size < tvn_sigchk_chain_offset + tvn_sig_image_header_size)
        return tvn_sigchk_image_bounds;
    if (std::memcmp(stage + tvn_sigchk_chain_offset, "@TVN", 4) != 0) {
        if (size % 16 != 0)
            return tvn_sigchk_v3_cbc_length;
        // A stage of 5008 bytes is decrypted as 2048, 2048 and 912; one CBC run over the whole
        // would garble the first block of each later chunk.
        constexpr size_t chunk = 2048; // each chunk from a zero IV
        for (size_t at = 0; at < size; at += chunk)
            if (tvn_aes_cbc_buffer(stage + at, std::min(chunk, size - at), road.aes_key,
                                   tvn_aes_decrypt) != 0)
                return tvn_sigchk_v3_cbc_length;
    }
    // The BL30 file brings its own root key matrix, so its hash must equal the pattern's before
    // the chain inside the file means anything.
    uint8_t hash[32] = {};
    if (tvn_load_sha2_from_keymax(stage, size, hash, tvn_kmx_half_root) != 0 ||
        std::memcmp(hash, road.root_hash, sizeof hash) != 0)
        return k_v3_road.root_hash;
    // The chain check needs somewhere to count, but BL30's entry is not reported.
    uint32_t entry = 1;
    return tvn_sig_check_buffer_fix_x(stage + tvn_sigchk_chain_offset,
                                      size - tvn_sigchk_chain_offset, nullptr, &entry);
}

// Key size of the signer of stage `index`, for the verdict line.
int v3_signer_bits(const tvn_sig_road& road, const uint8_t* stage, size_t size, int index) {
    // Index -1 is the FIP block, signed with the key held in the BL2 area.
    if (index < 0)
        return key_bits(road.bl2 + tvn_sigchk_bl2_key_offset);
    if (get_u32_le(v3_entry(road, index)) == tvn_uuid_bl30) {
        // BL30's key is not in the FIP block but in the stage itself. When the stage lies out of
        // bounds the caller passes null, and the verdict shows 0 bits.
        size_t at = tvn_sigchk_bl2_key_offset + tvn_vkey_words_offset;
        return stage != nullptr && tvn_range_ok(at, 4, size)
                   ? static_cast<int>(32u * get_u32_le(stage + at))
                   : 0;
    }
    return key_bits(v3_info_block(road, index) + tvn_fip_v3_info_key_offset);
}

// --- older road ---------------------------------------------------------

// The verifier key of the FIP table's first key record whose key digest
// is the one listed for stage `index`; null when none.
const uint8_t* old_stage_key(const tvn_sig_road& road, int index) {
    // The lookup takes two steps: the index selects a digest from the table's list, then the
    // records are searched for that digest. The first match wins, and the record's own address
    // serves as the key because the key stands at its start.
    const uint8_t* wanted =
        road.fip_hdr + tvn_fip_old_digest_offset + static_cast<size_t>(index) * 32;
    for (size_t k = 0; k < tvn_fip_old_record_count; ++k) {
        const uint8_t* record =
            road.fip_hdr + tvn_fip_old_records_offset + k * tvn_fip_old_record_size;
        if (std::memcmp(record + tvn_fip_old_record_digest, wanted, 32) == 0)
            return record;
    }
    return nullptr;
}

void print_old_fail(int bits, int rc) {
    printf("tvn log : R%d check fail with ERR = %d\n", bits, tvn_release_code(rc));
}

// The plain control block's fields, checked against the stage, then its
// payload digest; the FIP block is decrypted, a stage put back as it was.
int check_old_payload(uint8_t* stage, size_t size, int index) {
    // A copy is needed because the move below overwrites the control block at the start of the
    // stage. It holds an AES key, so it is wiped on every return.
    uint8_t block[tvn_ctrl_blk_size];
    tvn_wipe_guard wipe_block{block, sizeof block};
    std::memcpy(block, stage, sizeof block);
    size_t block_size = get_u16_le(block + tvn_cb_block_size_offset);
    uint16_t encrypted = get_u16_le(block + tvn_cb_encrypted_flag_offset);
    uint32_t payload = get_u32_le(block + tvn_cb_payload_length_offset);
    uint32_t hashed = get_u32_le(block + tvn_cb_hashed_length_offset);
    uint32_t enc_length = get_u32_le(block + tvn_cb_encrypted_length_offset);
    // These fields come from the stage, so both the moved bytes and the hashed length must fit
    // before memory is touched.
    if (!tvn_range_ok(payload, block_size, size) || hashed > size)
        return tvn_sigchk_old_block_bounds;
    // Only the FIP block, index -1, is decrypted here; for a stage the flag is ignored and the
    // digest alone decides.
    bool decrypt = index < 0 && encrypted != 0;
    if (decrypt && (enc_length > size || enc_length % 16 != 0))
        return tvn_sigchk_old_block_bounds;

    // The payload's first bytes stand behind it; bring them home to hash.
    std::memmove(stage, stage + payload, block_size);
    // With a payload length of 5000 and a block size of 1024, bytes 5000 to 6023 move to 0 to 1023
    // and their old place is filled with 0xAA. The digest sees that filler if the hashed length
    // reaches past the payload.
    std::memset(stage + payload, 0xAA, block_size);
    uint8_t digest[32];
    if (tvn_sha256(stage, hashed, digest) != 0 ||
        std::memcmp(digest, block + tvn_cb_digest_offset, sizeof digest) != 0)
        return tvn_sigchk_old_digest;
    // What goes back is the control block as recovered by the RSA step, not its signed form. After
    // a digest mismatch the stage stays rearranged.
    if (index >= 0) {
        std::memmove(stage + payload, stage, block_size);
        std::memcpy(stage, block, sizeof block);
        return 0;
    }
    // The digest was taken over the encrypted bytes, so decryption has to come last. The FIP block
    // is not put back, as its tables are then read from its first byte.
    if (decrypt)
        return tvn_aes_cbc_buffer(stage, enc_length, block + tvn_cb_aes_offset, tvn_aes_decrypt);
    return 0;
}

// --- roads ----------------------------------------------------------------

// "BL00 " with the digits of the stage that the UUID's first word names.
void print_stage_name(uint32_t uuid) {
    // An unknown UUID prints as BL00; the name is for display and does not affect how the stage is
    // checked.
    const char* digits = "00";
    switch (uuid) {
    case 0x0BECF95F:
        digits = "20";
        break;
    case 0x3DFD6697:
        digits = "30";
        break;
    case 0x6D08D447:
        digits = "31";
        break;
    case 0x89E1D005:
        digits = "32";
        break;
    case 0xA7EED0D6:
        digits = "33";
        break;
    default:
        break;
    }
    printf("BL%s ", digits);
}

// Stage `index` of the FIP table: every listed stage is checked, and the
// first failure is the result.
int check_stages(const tvn_sig_road& road, bool v3) {
    const uint8_t* table = v3 ? road.fip_hdr_v3 : road.fip_hdr;
    size_t count = v3 ? tvn_fip_v3_entry_count : tvn_fip_old_entry_count;
    size_t entries = v3 ? tvn_fip_v3_entries_offset : tvn_fip_old_entries_offset;
    // The current road counts offsets from the FIP block, as bootmk3 writes
    // them; the older one from the end of the block.
    size_t base = v3 ? tvn_sigchk_fip_offset : tvn_sigchk_fip_offset - tvn_sigchk_fip_size;
    int first_failure = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = table + entries + i * tvn_fip_entry_size;
        uint64_t offset = get_u64_le(entry + tvn_fip_entry_offset);
        uint64_t length = get_u64_le(entry + tvn_fip_entry_length);
        // An entry of length 0 is an empty slot and prints nothing.
        if (length == 0)
            continue;
        print_stage_name(get_u32_le(entry));
        int index = static_cast<int>(i);
        int rc;
        // The first test refuses a huge offset before it is added to the base, where the sum could
        // wrap and look small.
        if (offset > road.size - base || !tvn_range_ok(base + offset, length, road.size)) {
            rc = v3 ? tvn_sigchk_v3_stage_bounds : tvn_sigchk_old_stage_bounds;
            if (v3)
                print_v3_verdict(v3_signer_bits(road, nullptr, 0, index), rc);
            else
                print_old_fail(0, rc);
        } else {
            uint8_t* stage = road.bl2 + base + offset;
            size_t stage_size = static_cast<size_t>(length);
            rc = v3 ? tvn_sig_check_buffer_v3(road, stage, stage_size, index)
                    : tvn_sig_check_buffer(road, stage, stage_size, index);
        }
        // Later stages still run and print their verdicts after a failure: results 0, 5 and 7
        // return 5.
        if (first_failure == 0)
            first_failure = rc;
    }
    return first_failure;
}

int run_road(const road_codes& codes, bool v3, const uint8_t* pattern, size_t pattern_size,
             uint8_t* package, size_t package_size) {
    if (pattern == nullptr || pattern_size < tvn_sigchk_pattern_size || package == nullptr ||
        package_size < tvn_sigchk_min_package)
        return codes.cannot_read;
    uint8_t material[tvn_aes_material_size] = {};
    tvn_wipe_guard wipe_material{material, sizeof material};
    // Only the key bytes come from the pattern; the rest of the material stays zero.
    std::memcpy(material, pattern + codes.aes_offset, tvn_aes_key_size);
    const uint8_t* root_hash = pattern + codes.hash_offset;

    // The current road takes a BL2 area that bootmk3 or bootsig3 left plain.
    bool area_plain = v3 && std::memcmp(package + tvn_sigchk_chain_offset, "@TVN", 4) == 0;
    // Only the BL2 area is decrypted here; the FIP block and the stages are handled by their own
    // checks. The older road decrypts it in every case.
    if (!area_plain &&
        tvn_aes_cbc_buffer(package, tvn_sigchk_area_size, material, tvn_aes_decrypt) != 0)
        return codes.cannot_read;

    // A BL2 area without a valid root key matrix has no root key hash.
    uint8_t hash[32] = {};
    if (tvn_load_sha2_from_keymax(package, package_size, hash, tvn_kmx_half_root) != 0 ||
        std::memcmp(hash, root_hash, sizeof hash) != 0)
        return codes.root_hash;

    // If the first image fails, this start value is what gets printed, as 0x1; from the first
    // image's success on it holds real offsets.
    uint32_t entry = 1;
    // The null matrix starts the chain at the root, and the size keeps both images within the BL2
    // area.
    int rc =
        tvn_sig_check_buffer_fix_x(package + tvn_sigchk_chain_offset,
                                   tvn_sigchk_area_size - tvn_sigchk_chain_offset, nullptr, &entry);
    printf("tvn log : BL2 check=%d entry=0x%x\n", tvn_release_code(rc), entry);
    if (rc != 0)
        return rc;

    // The road holds pointers into the package, the pattern and the local material, so it must not
    // outlive this call.
    tvn_sig_road road;
    road.bl2 = package;
    road.aes_key = material;
    road.root_hash = root_hash;
    road.size = package_size;
    uint8_t* fip = package + tvn_sigchk_fip_offset;
    if (v3)
        road.fip_hdr_v3 = fip;
    else
        road.fip_hdr = fip;
    printf("\nFIP HDR ");
    // The FIP block must pass first: this step also brings it into plain form, and check_stages
    // reads its table straight from the package.
    rc = v3 ? tvn_sig_check_buffer_v3(road, fip, tvn_sigchk_fip_size, -1)
            : tvn_sig_check_buffer(road, fip, tvn_sigchk_fip_size, -1);
    if (rc != 0)
        return rc;
    return check_stages(road, v3);
}

// The plain pattern, restored in memory with the internal key: the codes
// of the file restore, and no file written.
int restore_pattern(const char* efuse, tvn_secret_bytes& pattern) {
    std::vector<uint8_t> file;
    int rc = tvn_read_file(efuse, file);
    // A file over the size limit gets its own code; all other read errors share one.
    if (rc != tvn_read_ok)
        return rc == tvn_read_too_large ? tvn_efuse_copy_large : tvn_efuse_copy_failed;
    return tvn_efuse_restore_internal(file.data(), file.size(), pattern.bytes);
}

int secure_boot(const road_codes& codes, bool v3, const char** options) {
    const char* efuse = options[k_opt_efuse];
    const char* uboot = options[k_opt_uboot];
    if (efuse == nullptr || uboot == nullptr || !tvn_exists(efuse) || !tvn_exists(uboot))
        return codes.file_gone;
    tvn_secret_bytes pattern;
    int rc = restore_pattern(efuse, pattern);
    if (rc != 0)
        return rc;
    // The package is held whole; its FIP block and stages are decrypted in
    // place, so it is wiped when it goes.
    tvn_secret_bytes package;
    if (tvn_read_file(uboot, package.bytes) != tvn_read_ok)
        return codes.cannot_read;
    return run_road(codes, v3, pattern.bytes.data(), pattern.bytes.size(), package.bytes.data(),
                    package.bytes.size());
}

} // namespace

int tvn_sig_check_buffer_fix_x(const uint8_t* image, size_t size, const uint8_t* key_matrix,
                               uint32_t* entry) {
    // The size test protects the header tests, which read at fixed offsets. From there on each
    // range is checked against the image's own total, which may be smaller than the buffer.
    if (image == nullptr || size < tvn_sig_image_header_size)
        return tvn_sigchk_image_bounds;
    int rc = check_image_header(image);
    if (rc != 0)
        return rc;
    uint32_t total = get_u32_le(image + tvn_sig_hdr_total_size);
    if (total < tvn_sig_image_header_size || total > size)
        return tvn_sigchk_image_bounds;
    uint32_t hash_start = get_u32_le(image + tvn_sig_hdr_hash_start);
    uint32_t hashed = get_u32_le(image + tvn_sig_hdr_hashed_size);
    if (!tvn_range_ok(hash_start, hashed, total))
        return tvn_sigchk_hash_bounds;
    uint8_t digest[32];
    if (tvn_signed_image_digest(image, total, digest) != 0)
        return tvn_sigchk_hash_bounds;

    // A type 0 image never returns 0: a wrong digest returns its byte difference, and a right one
    // still returns the signature failure code.
    if (get_u32_le(image + tvn_sig_hdr_sig_type) == 0) {
        printf("tvn log : normal check Ln = %d\n", tvn_release_code(k_normal_check_line));
        if (!tvn_range_ok(tvn_sig_image_sig_offset, sizeof digest, total))
            return tvn_sigchk_sig_bounds;
        int difference = byte_difference(digest, image + tvn_sig_image_sig_offset, sizeof digest);
        if (difference != 0)
            return difference;
        // A digest proves nothing about who made the image.
        print_sig_failed();
        return tvn_sigchk_sig_failed;
    }

    // The key is reached in two steps: the header gives the record's offset, and the record gives
    // the key's. Both count from the start of the image, so each is checked against total before
    // it is followed.
    uint32_t record = get_u32_le(image + tvn_sig_hdr_key_record_offset);
    if (!tvn_range_ok(record, tvn_key_record_header_size, total))
        return tvn_sigchk_key_bounds;
    size_t key_at = get_u16_le(image + record + tvn_key_rec_data_offset);
    if (!tvn_range_ok(key_at, tvn_verifier_key_size, total))
        return tvn_sigchk_key_bounds;
    const uint8_t* key = image + key_at;
    uint32_t words = key_words(key);
    if (words_ok(words) && !tvn_range_ok(tvn_sig_image_sig_offset, 4u * words, total))
        return tvn_sigchk_sig_bounds;
    uint32_t workspace[k_chain_workspace_words];
    if (rsa_verify(key, image + tvn_sig_image_sig_offset, digest, workspace) != 1) {
        print_sig_failed();
        return tvn_sigchk_sig_failed;
    }
    // The matrices are searched by the hash of the whole verifier key, so any change in the key
    // makes it a different signer.
    uint8_t key_hash[32];
    if (tvn_sha256(key, tvn_verifier_key_size, key_hash) != 0)
        return tvn_sigchk_sig_failed;

    // A good signature proves only that the image belongs to the key it carries. Whether that key
    // may sign is settled here: against the root matrix for the first image, against the given
    // user matrix for the second.
    if (key_matrix == nullptr)
        return check_root_signer(image, size, key_hash, entry);
    if (tvn_key_match_check(key_matrix, tvn_key_matrix_size, key_hash) != 0)
        return -1;
    if (entry != nullptr)
        *entry += get_u32_le(image + tvn_sig_hdr_payload_offset);
    return 0;
}

int tvn_sig_check_buffer(const tvn_sig_road& road, uint8_t* stage, size_t size, int index) {
    // Index -1 means the FIP block, 0 and up a stage of the table; the index is checked before
    // old_stage_key uses it as an offset.
    if (road.bl2 == nullptr || road.fip_hdr == nullptr || index < -1 ||
        index >= static_cast<int>(tvn_fip_old_entry_count)) {
        print_old_fail(0, tvn_sigchk_old_no_key);
        return tvn_sigchk_old_no_key;
    }
    // The FIP block is signed with the BL2 area's key, each stage with the key that the FIP table
    // lists for it.
    const uint8_t* key = road.bl2 + tvn_sigchk_bl2_key_offset;
    if (index >= 0)
        key = old_stage_key(road, index);
    if (key == nullptr) {
        print_old_fail(0, tvn_sigchk_old_no_key);
        return tvn_sigchk_old_no_key;
    }
    int bits = key_bits(key);
    uint32_t words = key_words(key);
    int rc = 0;
    if (stage == nullptr || size < tvn_ctrl_blk_size)
        rc = tvn_sigchk_old_short;
    else if (!words_ok(words))
        rc = tvn_sigchk_old_key_words;
    if (rc != 0) {
        print_old_fail(bits, rc);
        return rc;
    }
    // A block that reads as plain was never signed.
    if (tvn_ctrl_blk_check(stage, size) == 0)
        return tvn_sigchk_old_plain;

    uint32_t workspace[k_stage_workspace_words];
    // The control block is recovered in place, one modulus length at a time: 256 bytes for a
    // 64-word key. Its size has to be a multiple of each allowed length, or the last step would
    // run past it.
    size_t chunk = 4u * words;
    for (size_t at = 0; at < tvn_ctrl_blk_size; at += chunk)
        mod_pow_F4(key, stage + at, workspace);
    // This second look is the signature test: under the wrong key the recovered bytes do not form
    // a valid control block.
    rc = tvn_ctrl_blk_check(stage, size);
    printf("tvn log : R%d", bits);
    if (rc != 0) {
        printf(" check fail with ERR = %d\n", tvn_release_code(rc));
        return rc;
    }
    printf(" check pass!\n");
    // The pass line above speaks for the control block alone; a payload that fails afterwards
    // shows only in the return value.
    return check_old_payload(stage, size, index);
}

int tvn_sig_check_buffer_v3(const tvn_sig_road& road, uint8_t* stage, size_t size, int index) {
    int rc;
    if (road.bl2 == nullptr || road.fip_hdr_v3 == nullptr || road.aes_key == nullptr ||
        road.root_hash == nullptr) {
        print_v3_verdict(0, tvn_sigchk_v3_bad_index);
        return tvn_sigchk_v3_bad_index;
    }
    if (index < -1 || index >= static_cast<int>(tvn_fip_v3_entry_count)) {
        rc = tvn_sigchk_v3_bad_index;
        // No stage can be named for such an index, so the verdict gives the size of the BL2 key.
        print_v3_verdict(key_bits(road.bl2 + tvn_sigchk_bl2_key_offset), rc);
        return rc;
    }
    if (stage == nullptr)
        rc = tvn_sigchk_v3_header_bounds;
    else if (index < 0)
        rc = check_fip_block_v3(road, stage, size);
    else if (get_u32_le(v3_entry(road, index)) == tvn_uuid_bl30)
        rc = check_bl30_stage(road, stage, size);
    else
        rc = check_bl3x_stage(road, stage, size, index);
    // Printed after the check because an encrypted BL30 stage is decrypted in place by it, and
    // only then can its signer's key size be read.
    print_v3_verdict(v3_signer_bits(road, stage, size, index), rc);
    return rc;
}

int tvn_secure_boot_buffers(bool v3, const uint8_t* pattern, size_t pattern_size, uint8_t* package,
                            size_t package_size) {
    // Works directly on the caller's package, which is left decrypted in part or in whole.
    return run_road(v3 ? k_v3_road : k_old_road, v3, pattern, pattern_size, package, package_size);
}

int tvn_secure_boot(const char** options) {
    return secure_boot(k_old_road, false, options);
}

int tvn_secure_boot_v3(const char** options) {
    return secure_boot(k_v3_road, true, options);
}

int tvn_sig_check(int argc, char** argv) {
    // Slots start as null, which is how an option that was not given is recognised below.
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    // A missing file is named to the user and gets its own code here, before the road's own test
    // for the same thing.
    for (int i : {k_opt_efuse, k_opt_uboot}) {
        if (options[i] == nullptr || !tvn_exists(options[i])) {
            printf("tvn log : illegal file %s\n", options[i] != nullptr ? options[i] : "(null)");
            return tvn_sigchk_illegal_file;
        }
    }
    const char* level = options[k_opt_level];
    // Only the exact text v3 selects the current road; without a level, or with another one, the
    // older road runs.
    if (level != nullptr && std::strcmp(level, "v3") == 0)
        return tvn_secure_boot_v3(options);
    return tvn_secure_boot(options);
}
