// Key matrices: the header check, the entry search, the root key hash and
// the key lookups of both schemes. Input: a selector byte (bit 0 the half,
// bit 1 the older scheme), a u16 little-endian matrix length, the matrix
// bytes, then the key file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/bytes.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_record.h"

namespace {
constexpr size_t k_prefix_size = 3;

std::vector<uint8_t> input_of(uint8_t selector, const std::vector<uint8_t>& matrix,
                              const std::vector<uint8_t>& key_file) {
    // The resize leaves exactly the prefix, so both parts can be appended in the order the entry
    // point cuts them.
    std::vector<uint8_t> input(k_prefix_size);
    input[0] = selector;
    // The length field holds 16 bits; the largest seed matrix, 2264 bytes, fits without being cut.
    put_u16_le(input.data() + 1, static_cast<uint16_t>(matrix.size()));
    input.insert(input.end(), matrix.begin(), matrix.end());
    input.insert(input.end(), key_file.begin(), key_file.end());
    return input;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < k_prefix_size)
        return 0;
    int half = data[0] & 1;
    bool older = (data[0] & 2) != 0;
    size_t matrix_size = get_u16_le(data + 1);
    size_t rest = size - k_prefix_size;
    // A length beyond the input takes all that is left and leaves the key file empty: 10 input
    // bytes with a length of 500 give a 7-byte matrix and no key bytes.
    if (matrix_size > rest)
        matrix_size = rest;
    // Exact-size copies, so that a read past either part is caught.
    std::vector<uint8_t> matrix(data + k_prefix_size, data + k_prefix_size + matrix_size);
    std::vector<uint8_t> key_file(data + k_prefix_size + matrix_size, data + size);

    // The result is dropped on purpose of coverage: the searches below run on matrices that fail
    // the header check too.
    tvn_kv_verify_key_matrix(matrix.data(), matrix.size(), 0);
    uint8_t digest[32];
    tvn_load_sha2_from_keymax(matrix.data(), matrix.size(), digest, half);
    uint8_t hash[tvn_key_hash_size] = {};
    // A nonzero result means no hash was made from the key file. Its leading bytes then serve as
    // the hash, so the input can steer the entry search without a key that parses.
    if (tvn_key_hash_from_bytes_x(key_file.data(), key_file.size(), hash) != 0 &&
        key_file.size() >= sizeof hash) {
        for (size_t i = 0; i < sizeof hash; ++i)
            hash[i] = key_file[i];
    }
    tvn_key_match_check(matrix.data(), matrix.size(), hash);
    if (older) {
        tvn_sig_key_check_bytes(matrix.data(), matrix.size(), key_file.data(), key_file.size(),
                                half);
    } else {
        int index = -1;
        tvn_sig_key_check_v3_bytes(matrix.data(), matrix.size(), key_file.data(), key_file.size(),
                                   half, &index);
    }
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    // Key 1 is one of the two that the matrix lists, so the current-scheme lookup starts from a
    // listed key.
    const std::vector<uint8_t>& key_file = tvn_fuzz_key_ned(1);
    std::vector<std::vector<uint8_t>> matrices = {tvn_fuzz_key_matrix(), tvn_fuzz_key_matrix_pair(),
                                                  tvn_fuzz_signed_key_matrix()};
    for (const std::vector<uint8_t>& matrix : matrices) {
        // Selectors 0 to 3 pair each half with each scheme; 2, for example, is half 0 under the
        // older scheme.
        for (uint8_t selector = 0; selector < 4; ++selector) {
            // Offsets count back from the matrix end, as the last 208 bytes hold a key matrix in
            // all three forms: 3 + 2264 - 208 puts the base at 2059 for the signed one.
            std::vector<size_t> fields =
                tvn_fuzz_key_matrix_fields(k_prefix_size + matrix.size() - tvn_key_matrix_size);
            // The longer forms carry a second matrix right before the last one, at 3 + 416 - 416 =
            // 3 for the pair.
            if (matrix.size() > tvn_key_matrix_size) {
                std::vector<size_t> root = tvn_fuzz_key_matrix_fields(
                    k_prefix_size + matrix.size() - 2 * tvn_key_matrix_size);
                fields.insert(fields.end(), root.begin(), root.end());
            }
            std::vector<size_t> blocks =
                tvn_fuzz_key_block_fields(k_prefix_size + matrix.size(), key_file.size());
            fields.insert(fields.end(), blocks.begin(), blocks.end());
            // Offset 1 is the matrix length itself; changing it moves the border between matrix
            // and key file.
            fields.push_back(1);
            seeds.push_back({input_of(selector, matrix, key_file), fields});
        }
    }
}
