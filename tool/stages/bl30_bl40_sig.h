// bl30sig and bl40sig: a BL30 or BL40 stage behind the signed key matrix,
// as a signed image whose payload is the stage rounded up to 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The payload is at most this long; the file is 4096 bytes longer.
constexpr uint64_t tvn_bl30_bl40_max_payload = 65536;
constexpr size_t tvn_bl30_bl40_payload_offset = 4096;

// The worker over the option array of the BL2 signers (tvn_bl2_sig_options,
// tvn_bl2_option_slots), for stage 0x30 or 0x40. 0 on success.
int tvn_bl30_bl40_sig_file(const char** options, int stage);

// The same signing on a stage held in memory: `signed_file` receives the
// bytes that the worker would write. Reads the key slots and skipsector of
// the options, and the input slot only as the name in the length message.
// 0 or the worker's codes.
int tvn_bl30_bl40_sig_bytes(const char** options, int stage, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>& signed_file);
