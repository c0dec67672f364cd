#include "tests/boot_test_util.h"

#include "tests/test_util.h"

#include <cstring>

uint64_t tvn_le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
    return v;
}

std::vector<uint8_t> tvn_ddr_blob(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> blob(32, 0);
    std::vector<uint8_t> header = tvn_pattern(64, 0xDD);
    memcpy(header.data(), "@DFM", 4);
    blob.insert(blob.end(), header.begin(), header.end());
    blob.insert(blob.end(), payload.begin(), payload.end());
    std::vector<uint8_t> digest = tvn_sha256(blob.data() + 32, blob.size() - 32);
    std::copy(digest.begin(), digest.end(), blob.begin());
    return blob;
}

std::vector<uint8_t> tvn_fake_stage_file(size_t payload, bool stage_header, uint32_t seed) {
    std::vector<uint8_t> file;
    if (stage_header) {
        std::vector<uint8_t> h(256, 0);
        memcpy(h.data(), "BL3X-HDR", 8);
        h[13] = 1; // 256 at 12
        std::vector<uint8_t> load = tvn_pattern(32, seed + 1000);
        std::copy(load.begin(), load.end(), h.begin() + 16);
        const uint8_t marker[4] = {0x65, 0x87, 0x34, 0x12};
        memcpy(h.data() + 48, marker, 4);
        file = h;
    }
    std::vector<uint8_t> prefix = tvn_pattern(1168, seed + 2000);
    memcpy(prefix.data(), "@KEY", 4);
    file.insert(file.end(), prefix.begin(), prefix.end());
    std::vector<uint8_t> sig(656, 0);
    memcpy(sig.data() + 16, "@TVN", 4);
    sig[20] = 1;
    sig[41] = 0x02; // 656 = 0x290 at 40
    sig[40] = 0x90;
    file.insert(file.end(), sig.begin(), sig.end());
    std::vector<uint8_t> data = tvn_pattern(payload, seed);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}
