/*
 * Writes the header of a 208-byte key matrix, tells whether a key is listed in one, and hashes its
 * four entries into one digest. Lookups share a single path: the file form checks paths and sizes,
 * reads both files and hands the bytes to the byte form, which loads and tests the key, builds its
 * hash record and searches the chosen half for that hash. The current and older schemes differ
 * only in the record builder and the result codes given to that path. Header validation is a step
 * of its own, used by the root hash and the verify call.
 */
#include "tool/keys/key_matrix.h"

#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_gen.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <mbedtls/sha256.h>

namespace {

constexpr uint8_t k_kmx_version = 1;

// Codes of the root key hash (header tests in this order, then the entries).
constexpr int k_no_buffer = 981;
constexpr int k_bad_magic = 988;
constexpr int k_bad_version = 993;
constexpr int k_bad_header_size = 997;
constexpr int k_total_too_small = 1001;
constexpr int k_total_too_large = 1006;
constexpr int k_bad_entry_count = 1010;
constexpr int k_bad_entry_size = 1014;
constexpr int k_not_hash_record = 1018;

// Codes of a key lookup, per scheme.
struct lookup_codes {
    int no_matrix;    // path missing or no such file
    int no_key;       // likewise
    int cannot_open;  // matrix file
    int bad_size;     // matrix file not 416 or 2264 bytes
    int load_failed;  // key file does not load
    int check_failed; // not a whole key, or fails the self-test
    int not_listed;   // not in the chosen half, or no key hash
};
// A code set goes with its record builder: current with tvn_create_key_from_bytes_x, older with
// tvn_create_key_from_bytes. The two builders hash different data, so one key has two hashes, and
// a matrix that lists one of them answers the other lookup with not_listed.
constexpr lookup_codes k_current_codes = {3375, 3380, 3384, 3393, 3415, 3421, 3454};
constexpr lookup_codes k_older_codes = {3279, 3284, 3288, 3297, 3319, 3325, 3353};

using record_builder = int (*)(int, const uint8_t*, size_t, uint8_t*, size_t, uint8_t*, uint16_t);

// Reads the 16 header bytes only, so callers must have at least that many. The first failing test
// decides the code: a matrix with both a wrong magic and a wrong version gives 988.
int check_header(const uint8_t* m) {
    if (std::memcmp(m + tvn_kmx_magic_offset, "@KMX", 4) != 0)
        return k_bad_magic;
    if (m[tvn_kmx_version_offset] != k_kmx_version)
        return k_bad_version;
    uint16_t header_size = get_u16_le(m + tvn_kmx_header_size_offset);
    if (header_size != tvn_kmx_header_size)
        return k_bad_header_size;
    uint32_t total = get_u32_le(m + tvn_kmx_total_size_offset);
    // The header size is known to be 16 by now, so the totals that pass run from 17 to 16384. The
    // total is range-checked only; the readers below take their offsets from the fixed layout.
    if (total <= header_size)
        return k_total_too_small;
    if (total > tvn_kmx_max_total_size)
        return k_total_too_large;
    if (m[tvn_kmx_count_offset] != tvn_kmx_entry_count)
        return k_bad_entry_count;
    if (m[tvn_kmx_entry_size_offset] != tvn_kmx_entry_size)
        return k_bad_entry_size;
    return 0;
}

// Offset of the chosen half's matrix from the end of a signed matrix or pair.
size_t half_offset(size_t size, int half) {
    // Half 0 is the last 208 bytes, half 1 the 208 before them: 2056 and 1848 for 2264 bytes, 208
    // and 0 for the 416-byte pair. The size must be at least 416, or the subtraction wraps for
    // half 1.
    return size - tvn_key_matrix_size * (size_t{1} << (half & 1));
}

// Index of the first entry carrying the hash, comparing at most the four
// entries a matrix has whatever its count byte says; -1 when none.
int find_entry(const uint8_t* matrix, size_t size, const uint8_t* hash) {
    size_t count = std::min<size_t>(matrix[tvn_kmx_count_offset], tvn_kmx_entry_count);
    for (size_t i = 0; i < count; ++i) {
        size_t at = tvn_kmx_entries_offset + i * tvn_kmx_entry_size + tvn_key_rec_hash_offset;
        // The whole hash must lie within size, so a short buffer ends the search at the first
        // entry that does not fit.
        if (!tvn_range_ok(at, tvn_key_hash_size, size))
            break;
        if (std::memcmp(matrix + at, hash, tvn_key_hash_size) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int key_lookup(const lookup_codes& codes, record_builder build, const uint8_t* matrix_file,
               size_t matrix_size, const uint8_t* key_file, size_t key_size, int half, int* index) {
    // Size is tested before null, so a null matrix with a wrong length reports bad_size.
    if (matrix_size != tvn_key_matrix_pair_size && matrix_size != tvn_signed_key_matrix_size)
        return codes.bad_size;
    if (matrix_file == nullptr)
        return codes.cannot_open;
    const uint8_t* matrix = matrix_file + half_offset(matrix_size, half);

    {
        // The block ends the loaded key's lifetime before the record is built from the raw file
        // bytes.
        tvn_rsa_owner rsa;
        if (key_file == nullptr || tvn_kv_load_rsa_key_bytes(&rsa.ctx, key_file, key_size) != 0)
            return codes.load_failed;
        if (tvn_rsa_key_check(&rsa.ctx, 0) != 0)
            return codes.check_failed;
    }

    uint8_t header[tvn_key_record_header_size];
    std::vector<uint8_t> scratch(8192);
    tvn_key_record_header_init(header);
    // Hash flag 1 puts the blob in scratch and its hash in the header. The builder returns 0 for a
    // hash record as well as for no key, so the type byte has to tell them apart.
    build(1, key_file, key_size, scratch.data(), scratch.size(), header, 0);
    uint8_t key_type = header[tvn_key_rec_type_offset];
    if (key_type < tvn_key_type_hash_first || key_type > tvn_key_type_hash_last)
        return codes.not_listed;

    int found = find_entry(matrix, tvn_key_matrix_size, header + tvn_key_rec_hash_offset);
    if (found < 0)
        return codes.not_listed;
    // Written on success alone; after a failure the caller's index keeps its old value.
    if (index != nullptr)
        *index = found;
    return 0;
}

int key_lookup_files(const lookup_codes& codes, record_builder build, const char* matrix_path,
                     const char* key_path, int half, int* index) {
    if (matrix_path == nullptr || !tvn_exists(matrix_path))
        return codes.no_matrix;
    if (key_path == nullptr || !tvn_exists(key_path))
        return codes.no_key;
    // Anything larger than a signed key matrix is refused unread.
    std::vector<uint8_t> matrix;
    int rc = tvn_read_file(matrix_path, matrix, tvn_signed_key_matrix_size);
    if (rc == tvn_read_too_large)
        return codes.bad_size;
    if (rc != tvn_read_ok)
        return codes.cannot_open;
    // key_lookup tests the size again, but testing it here reports a wrong matrix before the key
    // file is opened.
    if (matrix.size() != tvn_key_matrix_pair_size && matrix.size() != tvn_signed_key_matrix_size)
        return codes.bad_size;
    tvn_secret_bytes key_file;
    if (tvn_read_key_file(key_path, key_file, tvn_max_file_size) != 0)
        return codes.load_failed;
    return key_lookup(codes, build, matrix.data(), matrix.size(), key_file.bytes.data(),
                      key_file.bytes.size(), half, index);
}

} // namespace

void tvn_key_matrix_header_init(uint8_t matrix[208]) {
    // This clears the entries too, so the header must be written before any entry is filled in.
    std::memset(matrix, 0, tvn_key_matrix_size);
    std::memcpy(matrix + tvn_kmx_magic_offset, "@KMX", 4);
    matrix[tvn_kmx_version_offset] = k_kmx_version;
    put_u16_le(matrix + tvn_kmx_header_size_offset, tvn_kmx_header_size);
    put_u32_le(matrix + tvn_kmx_total_size_offset, tvn_key_matrix_size);
    matrix[tvn_kmx_count_offset] = tvn_kmx_entry_count;
    matrix[tvn_kmx_entry_size_offset] = tvn_kmx_entry_size;
}

int tvn_load_sha2_from_keymax(const uint8_t* buf, size_t size, uint8_t out[32], int half) {
    if (buf == nullptr || out == nullptr || size < tvn_signed_key_matrix_size)
        return k_no_buffer;
    // The offset counts from 2264 and not from size, because the signed matrix stands at the start
    // of buf and other data may follow it.
    const uint8_t* matrix = buf + half_offset(tvn_signed_key_matrix_size, half);
    int rc = check_header(matrix);
    if (rc != 0)
        return rc;
    uint8_t hashes[tvn_kmx_entry_count * tvn_key_hash_size];
    for (size_t i = 0; i < tvn_kmx_entry_count; ++i) {
        const uint8_t* entry = matrix + tvn_kmx_entries_offset + i * tvn_kmx_entry_size;
        uint8_t key_type = entry[tvn_key_rec_type_offset];
        // One entry that is not a hash record fails the whole half. The hashes are packed in entry
        // order, so the same four keys in another order give another digest.
        if (key_type < tvn_key_type_hash_first || key_type > tvn_key_type_hash_last)
            return k_not_hash_record;
        std::memcpy(hashes + i * tvn_key_hash_size, entry + tvn_key_rec_hash_offset,
                    tvn_key_hash_size);
    }
    // A failure of the hash function shares code 981 with a missing buffer.
    return mbedtls_sha256_ret(hashes, sizeof hashes, out, 0) == 0 ? 0 : k_no_buffer;
}

int tvn_sig_key_check_v3(const char* matrix_path, const char* key_path, int half, int* index) {
    return key_lookup_files(k_current_codes, tvn_create_key_from_bytes_x, matrix_path, key_path,
                            half, index);
}

int tvn_sig_key_check_v3_bytes(const uint8_t* matrix_file, size_t matrix_size,
                               const uint8_t* key_file, size_t key_size, int half, int* index) {
    return key_lookup(k_current_codes, tvn_create_key_from_bytes_x, matrix_file, matrix_size,
                      key_file, key_size, half, index);
}

int tvn_sig_key_check(const char* matrix_path, const char* key_path, int half) {
    return key_lookup_files(k_older_codes, tvn_create_key_from_bytes, matrix_path, key_path, half,
                            nullptr);
}

int tvn_sig_key_check_bytes(const uint8_t* matrix_file, size_t matrix_size, const uint8_t* key_file,
                            size_t key_size, int half) {
    return key_lookup(k_older_codes, tvn_create_key_from_bytes, matrix_file, matrix_size, key_file,
                      key_size, half, nullptr);
}

int tvn_key_match_check(const uint8_t* matrix, size_t size, const uint8_t hash[32]) {
    // Sixteen bytes are enough to read the count byte at offset 12; find_entry checks the room for
    // each hash. A count below four narrows the search, and a count of 0 matches nothing.
    if (matrix == nullptr || hash == nullptr || size < tvn_kmx_header_size)
        return -1;
    // A matrix that claims more entries than it has lists no key.
    if (matrix[tvn_kmx_count_offset] > tvn_kmx_entry_count)
        return -1;
    return find_entry(matrix, size, hash) >= 0 ? 0 : -1;
}

int tvn_kv_verify_key_matrix(const uint8_t* matrix, size_t size, int /*unused*/) {
    if (matrix == nullptr || size < tvn_kmx_header_size)
        return -1;
    // Folds every header code into -1 and looks at no entry, so 0 says nothing about the hashes
    // that follow.
    return check_header(matrix) == 0 ? 0 : -1;
}
