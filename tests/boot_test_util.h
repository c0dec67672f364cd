// Helpers of the boot package tests: DDR firmware blobs and stand-in
// signed stage files with the marks that the package builder looks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

uint64_t tvn_le64(const std::vector<uint8_t>& b, size_t at);

// A DDR firmware blob: SHA-256 of bytes 32 on, a 64-byte "@DFM" header of
// pattern bytes, the payload.
std::vector<uint8_t> tvn_ddr_blob(const std::vector<uint8_t>& payload);

// A signed stage file as the BL3x signer lays it out, with pattern bytes
// where keys and digests stand: optionally a 256-byte stage header with
// pattern load information, a 1168-byte key prefix beginning "@KEY", a
// 656-byte signature header with "@TVN" at 16 and 656 at 40, the payload.
std::vector<uint8_t> tvn_fake_stage_file(size_t payload, bool stage_header, uint32_t seed);
