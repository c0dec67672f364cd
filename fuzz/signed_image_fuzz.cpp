// The digest of a signed image, whose header says what it covers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/stages/signed_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    uint8_t digest[tvn_sig_image_digest_size];
    tvn_signed_image_digest(image.data(), image.size(), digest);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    // The matrix is returned by value, so it is kept in a variable: both iterators below must come
    // from the same vector.
    std::vector<uint8_t> signed_matrix = tvn_fuzz_signed_key_matrix();
    // The signed key matrix is 16 zero bytes and a keyed image.
    std::vector<uint8_t> keyed(signed_matrix.begin() + 16, signed_matrix.end());
    // The image starts at input offset 0 with no selector byte before it, so header offsets serve
    // as input offsets unshifted.
    std::vector<size_t> fields = {tvn_sig_hdr_total_size,      tvn_sig_hdr_header_size,
                                  tvn_sig_hdr_sig_offset,      tvn_sig_hdr_sig_area_size,
                                  tvn_sig_hdr_hash_start,      tvn_sig_hdr_key_record_offset,
                                  tvn_sig_hdr_key_record_size, tvn_sig_hdr_hashed_size,
                                  tvn_sig_hdr_payload_offset,  tvn_sig_hdr_payload_size};
    seeds.push_back({keyed, fields});
    std::vector<uint8_t> payload(512, 0x6B);
    tvn_signed_image_params params;
    // The parameters point into the payload vector, which must outlive the build call. No key file
    // is set, which makes this the unkeyed image.
    params.payload = payload.data();
    params.payload_size = payload.size();
    std::vector<uint8_t> unkeyed;
    // A failed build adds no seed.
    if (tvn_signed_image_build(params, unkeyed) == tvn_sig_build_ok)
        seeds.push_back({unkeyed, fields});
}
