// Key records of both schemes made from key files. Input: a selector byte
// (bit 0 the hash flag, bit 1 the older scheme, bits 2-3 the blob room),
// then the key file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"

namespace {
// Blob room of the callers: scratch, the signed image's budget, the blob
// exactly, and less than a blob.
constexpr size_t k_blob_rooms[] = {8192, 1208, tvn_key_blob_size, 512};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int hash_flag = data[0] & 1;
    bool older = (data[0] & 2) != 0;
    std::vector<uint8_t> blob(k_blob_rooms[(data[0] >> 2) & 3]);
    uint8_t header[tvn_key_record_header_size];
    tvn_key_record_header_init(header);
    // Exact-size copy, so that a read past the file is caught.
    std::vector<uint8_t> key_file(data + 1, data + size);
    if (older)
        tvn_create_key_from_bytes(hash_flag, key_file.data(), key_file.size(), blob.data(),
                                  blob.size(), header, 0);
    else
        tvn_create_key_from_bytes_x(hash_flag, key_file.data(), key_file.size(), blob.data(),
                                    blob.size(), header, 576);
    uint8_t hash[tvn_key_hash_size];
    tvn_key_hash_from_bytes_x(key_file.data(), key_file.size(), hash);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    std::vector<std::vector<uint8_t>> files = {tvn_fuzz_key_ned(), tvn_fuzz_key_nex(),
                                               tvn_fuzz_key_short(tvn_key_short_size_1696)};
    std::vector<uint8_t> package = tvn_fuzz_key_ned();
    package.resize(tvn_key_package_size, 0x33);
    files.push_back(package);
    for (const std::vector<uint8_t>& file : files) {
        for (uint8_t selector = 0; selector < 16; ++selector) {
            std::vector<uint8_t> input = {selector};
            input.insert(input.end(), file.begin(), file.end());
            seeds.push_back({input, tvn_fuzz_key_block_fields(1, file.size())});
        }
    }
}
