// The Android boot image header reader, the part places it gives and the
// checks of both signed layouts; every part found is hashed, so that a
// place past the input is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/stages/android_image.h"

namespace {

// Builds an unsigned image: one header page, then each part that has a size, starting on a page
// boundary. The ramdisk and second sizes may be zero, in which case the part takes no space.
std::vector<uint8_t> seed_image(uint32_t kernel, uint32_t ramdisk, uint32_t second,
                                uint32_t version) {
    std::vector<uint8_t> img(tvn_android_page, 0);
    for (size_t i = 0; i < tvn_android_magic_size; ++i)
        img[i] = tvn_android_magic[i];
    put_u32_le(img.data() + tvn_android_hdr_kernel_size, kernel);
    put_u32_le(img.data() + tvn_android_hdr_ramdisk_size, ramdisk);
    put_u32_le(img.data() + tvn_android_hdr_second_size, second);
    put_u32_le(img.data() + tvn_android_hdr_page_size, 2048);
    put_u32_le(img.data() + tvn_android_hdr_version, version);
    for (uint32_t size : {kernel, ramdisk, second}) {
        if (size == 0)
            continue;
        // Padding goes in front of a part, never behind the last one, so the image ends exactly
        // with its last part. With a 2048-byte page, sizes 4097, 0 and 100 put the kernel at 2048,
        // ending at 6145, and the second part at 8192.
        img.resize(tvn_android_page_round(img.size()), 0);
        img.resize(img.size() + size, 0x5A);
    }
    return img;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the input is caught.
    std::vector<uint8_t> image(data, data + size);
    for (bool android9 : {false, true}) {
        tvn_android_header checked;
        tvn_android_part places[tvn_android_part_count];
        if (tvn_img_sig_check(image.data(), image.size(), android9, &checked, places) ==
            tvn_img_check_ok) {
            // The places are looked at only after the check has accepted the image. An accepted
            // part that reaches past the end is turned into a crash, which the fuzzer records.
            for (const tvn_android_part& part : places)
                if (part.size != 0 && part.offset + part.size > image.size())
                    __builtin_trap();
        }
    }
    // The header and the places are also read without the signature check, so images that carry no
    // valid signature reach this code too.
    tvn_android_header header;
    if (tvn_android_header_read(image.data(), image.size(), &header) != 0)
        return 0;
    tvn_android_part parts[tvn_android_part_count];
    if (tvn_android_parts(header, image.size(), parts) != 0)
        return 0;
    for (const tvn_android_part& part : parts) {
        if (part.size == 0)
            continue;
        uint8_t digest[tvn_sha256_size];
        tvn_sha256(image.data() + part.offset, part.size, digest);
    }
    return 0;
}

void tvn_fuzz_seeds(std::vector<tvn_fuzz_seed>& seeds) {
    std::vector<size_t> fields = {tvn_android_hdr_kernel_size, tvn_android_hdr_ramdisk_size,
                                  tvn_android_hdr_second_size, tvn_android_hdr_page_size,
                                  tvn_android_hdr_version,     tvn_android_hdr_recovery_dtbo_size,
                                  tvn_android_hdr_dtb_size};
    // The sizes sit around page boundaries: 4097 is one byte over two 2048-byte pages, 2048 fills
    // one exactly, and the last seed has no parts at all.
    seeds.push_back({seed_image(4097, 0, 100, 0), fields});
    seeds.push_back({seed_image(3000, 2048, 1, 2), fields});
    seeds.push_back({seed_image(0, 0, 0, 1), fields});
}
