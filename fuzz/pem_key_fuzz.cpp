// The PEM key file reader, then the checks a key check runs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/keys/rsa_gen.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

namespace {
constexpr size_t k_self_test_max_len = 128;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    tvn_rsa_owner rsa;
    if (tvn_n6_load_pem_key_bytes(&rsa.ctx, file) != 0)
        return 0;
    tvn_rsa_key_check(&rsa.ctx, 1);
    // The bound is in bytes, so the 1024-bit seed keys, 128 bytes long, still get the whole check
    // with its slow private operations, and longer keys skip it.
    if (rsa.ctx.len <= k_self_test_max_len)
        tvn_rsa_key_check(&rsa.ctx, 0);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    // PEM is text without binary length or count fields, so the offset list stays empty.
    seeds.push_back({tvn_fuzz_key_pem(0), {}});
    seeds.push_back({tvn_fuzz_key_pem(1), {}});
}
