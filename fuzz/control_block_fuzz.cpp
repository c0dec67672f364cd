// Control-block-encrypted files and LZ4C data: the block check, the undoing
// of the encryption and the LZ4C reader, on any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/stages/control_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    tvn_ctrl_blk_check(file.data(), file.size());
    std::vector<uint8_t> out;
    // Only a successfully undone encryption yields data for the LZ4C reader.
    if (tvn_dec_bl3_bytes(file.data(), file.size(), out) == 0)
        tvn_lz4c_unpack(out.data(), out.size(), out);
    // The raw input also goes straight to the LZ4C reader, so its header checks are reached
    // without a valid control block in front.
    tvn_lz4c_unpack(file.data(), file.size(), out);
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    std::vector<size_t> block_fields = {
        tvn_cb_block_size_offset,     tvn_cb_format_offset,           tvn_cb_payload_length_offset,
        tvn_cb_payload_offset_offset, tvn_cb_encrypted_length_offset, tvn_cb_block_size2_offset};
    std::vector<uint8_t> text(3000);
    // The modulus of 11 repeats the ten letters and spaces plus the final space, leaving out the
    // terminating zero. Repetitive text gives the compressor something to shorten.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>("boot stage "[i % 11]);
    // Gives one encrypted seed with the text as it is and one with it compressed. A seed that
    // cannot be made is left out.
    for (bool compress : {false, true}) {
        std::vector<uint8_t> encrypted;
        if (tvn_bl3_enc_bytes(text.data(), text.size(), nullptr, compress, encrypted) == 0)
            seeds.push_back({encrypted, block_fields});
    }
    std::vector<uint8_t> packed;
    if (tvn_lz4c_pack(text.data(), text.size(), true, packed) == 0)
        seeds.push_back(
            {packed,
             {tvn_lz4c_header_size_offset, tvn_lz4c_raw_size_offset, tvn_lz4c_packed_size_offset}});
}
