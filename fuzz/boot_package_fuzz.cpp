// The boot package as the re-signing reads it: the FIP block's entries and
// DDR firmware table, and the USB BL2 behind its marker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/file_routines.h"
#include "tool/stages/boot_package.h"
#include "tool/stages/boot_sig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> package(data, data + size);
    // The return value is of no interest here; an input counts as bad only if reading it crashes.
    tvn_boot_check_layout(package);
    bool found = false;
    std::vector<uint8_t> usb;
    tvn_boot_read_usb_bl2(package, &found, usb);
    return 0;
}

namespace {

// A stand-in signed stage file: key prefix and signature header marks.
std::vector<uint8_t> stage_file(size_t payload, uint8_t fill) {
    // The key prefix takes bytes 0 to 1167, the signature header 1168 to 1823, and the payload
    // starts at 1824.
    std::vector<uint8_t> file(1168 + 656 + payload, fill);
    const uint8_t key[4] = {'@', 'K', 'E', 'Y'}, sig[4] = {'@', 'T', 'V', 'N'};
    std::copy(key, key + 4, file.begin());
    // The header is cleared before its marks are written, since clearing it later would wipe them
    // out.
    std::fill(file.begin() + 1168, file.begin() + 1168 + 656, 0);
    std::copy(sig, sig + 4, file.begin() + 1168 + 16);
    // The two bytes are 0x0290 in little-endian order, which is 656, the length of the header
    // itself.
    file[1168 + 40] = 0x90;
    file[1168 + 41] = 0x02;
    return file;
}

} // namespace

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    uint8_t fip[tvn_fip_size];
    tvn_fip_init(fip);
    std::vector<uint8_t> blob(96 + 100, 0x44), payloads;
    const uint8_t dfm[4] = {'@', 'D', 'F', 'M'};
    std::copy(dfm, dfm + 4, blob.begin() + 32);
    // The first 32 bytes hold the SHA-256 of the rest, so the mark at offset 32 has to be in place
    // before the digest is taken.
    tvn_sha256(blob.data() + 32, blob.size() - 32, blob.data());
    // Carries the next free position from one step to the next: it starts behind the FIP block,
    // goes by pointer through the DDR step, and is then handed to the placing of the stages.
    uint64_t running = tvn_fip_size;
    tvn_fip_add_ddr(fip, blob, "ddr", &running, payloads);
    std::vector<uint8_t> package(tvn_pkg_ddr_offset, 0);
    package.insert(package.end(), payloads.begin(), payloads.end());
    // BL30 is placed from its payload, a stand-in signer's image.
    std::vector<uint8_t> bl30 = stage_file(4096 + 512, 0x30), bl33 = stage_file(700, 0x33);
    const uint8_t sig[4] = {'@', 'T', 'V', 'N'};
    // 1824 is where the payload begins, so the payload gets a signature header mark of its own at
    // the same inner offset of 16.
    std::copy(sig, sig + 4, bl30.begin() + 1824 + 16);
    tvn_stage_placement placement;
    // The placement keeps pointers to the two vectors, which must therefore outlive the placing
    // call.
    placement.stages[tvn_boot_bl30] = &bl30;
    placement.stages[tvn_boot_bl33] = &bl33;
    tvn_fip_place_stages(fip, placement, running, package);
    tvn_fip_protect(fip, nullptr, nullptr);
    // The block is built in a local buffer and copied in last, once the entries and the protection
    // are finished.
    std::copy(fip, fip + tvn_fip_size, package.begin() + tvn_pkg_fip_offset);
    std::vector<uint8_t> usb(3000, 0x55);
    // Taken before the append, this is the old end of the package; the two USB field offsets below
    // count from it.
    const size_t usb_at = package.size();
    tvn_boot_append_usb(package, usb);

    std::vector<size_t> fields = {tvn_usb_marker_at, tvn_usb_marker_length,
                                  tvn_pkg_fip_offset + tvn_fip_ddr_count_offset, usb_at + 8,
                                  usb_at + 12};
    for (size_t k = 0; k < tvn_fip_stage_count; ++k)
        for (size_t field : {tvn_fip_entry_offset, tvn_fip_entry_length, tvn_fip_entry_length + 4})
            fields.push_back(tvn_pkg_fip_offset + tvn_fip_entries_offset + k * tvn_fip_entry_size +
                             field);
    for (size_t field : {tvn_ddr_entry_offset, tvn_ddr_entry_length})
        fields.push_back(tvn_pkg_fip_offset + tvn_fip_ddr_entries_offset + field);
    seeds.push_back({package, fields});
}
