// The unkeyed stage signers on arbitrary stages: the BL30/BL40 signer reads
// the header of a file signed before, the BL3x signer a stage prefix.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/bytes.h"
#include "tool/stages/bl2_sig.h"
#include "tool/stages/bl30_bl40_sig.h"
#include "tool/stages/bl3_sig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    std::vector<uint8_t> out;
    const char* bl30_options[tvn_bl2_option_slots] = {};
    tvn_bl30_bl40_sig_bytes(bl30_options, 0x30, input, out);
    const char* bl3_options[tvn_bl3_option_slots] = {};
    bl3_options[tvn_bl3_opt_compress] = size % 2 == 0 ? "lz4-fix" : nullptr;
    tvn_bl3_sig_bytes_v3(bl3_options, input, out);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    // An unkeyed BL30 file: signed again, its payload is taken from 4096.
    std::vector<uint8_t> stage(1500, 0x5A);
    const char* options[tvn_bl2_option_slots] = {};
    std::vector<uint8_t> signed_file;
    if (tvn_bl30_bl40_sig_bytes(options, 0x30, stage, signed_file) == 0)
        seeds.push_back({signed_file, {20, 44, 60}});
    // A stage with a stage prefix.
    std::vector<uint8_t> marked(1200, 0x11);
    put_u32_le(marked.data(), 0x12348765);
    seeds.push_back({marked, {0, 8, 24, 40}});
}
