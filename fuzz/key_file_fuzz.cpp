// Key files of every form (block files, short cuts, key package, TXT) as
// the loader on bytes reads them, then the checks a key check runs.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_seeds.h"
#include "tool/keys/rsa_gen.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

namespace {
// The self-test's private operations are slow on large keys; fuzzing gains
// nothing from them past the library's own checks.
constexpr size_t k_self_test_max_len = 128;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvn_rsa_owner rsa;
    if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, data, size) != 0)
        return 0;
    tvn_rsa_key_check(&rsa.ctx, 1);
    tvn_rsa_key_check(&rsa.ctx, 2);
    if (rsa.ctx.len <= k_self_test_max_len) {
        // The whole check runs the self-test once its checks pass; the
        // self-test alone also meets keys that the checks turn away.
        if (tvn_rsa_key_check(&rsa.ctx, 0) != 0)
            tvn_rsa_key_verify(&rsa.ctx);
    }
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    const std::vector<uint8_t>& ned = tvn_fuzz_key_ned();
    seeds.push_back({ned, tvn_fuzz_key_block_fields(0, ned.size())});
    seeds.push_back({tvn_fuzz_key_nex(), tvn_fuzz_key_block_fields(0, ned.size())});
    seeds.push_back({tvn_fuzz_key_nxd(), tvn_fuzz_key_block_fields(0, ned.size())});
    for (size_t short_size : {tvn_key_short_size_1696, tvn_key_short_size_1920})
        seeds.push_back({tvn_fuzz_key_short(short_size),
                         tvn_fuzz_key_block_fields(0, tvn_key_short_blocks_size)});
    // A key package holds the block file at its start.
    std::vector<uint8_t> package = ned;
    package.resize(tvn_key_package_size, 0x33);
    seeds.push_back({package, tvn_fuzz_key_block_fields(0, ned.size())});
    seeds.push_back({tvn_fuzz_key_txt(), {}});
}
