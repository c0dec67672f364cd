// Header fields and part places of an Android boot image.
#include "tool/stages/android_image.h"

#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/release.h"

#include <cstdio>
#include <cstring>

// Reads the header page of an Android boot image, works out where its parts lie and decides
// whether a signed layout can hold it. tvn_img_sig_check drives the header and part functions: it
// tests the magic and the place of the security block first, then fills the caller's header and
// places the parts from it. is_android_9_img stands apart and looks only at the version field of a
// file. Nothing is kept between calls.
const uint8_t tvn_android_magic[tvn_android_magic_size] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
const uint8_t tvn_img_secu_magic[8] = {'T', 'V', 'N', 'S', 'E', 'C', 'U', '!'};

namespace {

bool bytes_at(const uint8_t* image, size_t size, size_t offset, const uint8_t* what, size_t n) {
    return tvn_range_ok(offset, n, size) && memcmp(image + offset, what, n) == 0;
}

} // namespace

int tvn_android_header_read(const uint8_t* image, size_t n, tvn_android_header* header) {
    if (image == nullptr || header == nullptr || n < tvn_android_page)
        return -1;
    tvn_android_header h;
    // A wrong magic does not fail the read: it shows in magic_ok alone, and the other fields are
    // still filled.
    h.magic_ok = true;
    for (size_t i = 0; i < tvn_android_magic_size; ++i)
        h.magic_ok = h.magic_ok && image[i] == tvn_android_magic[i];
    h.part_size[0] = get_u32_le(image + tvn_android_hdr_kernel_size);
    h.part_size[1] = get_u32_le(image + tvn_android_hdr_ramdisk_size);
    h.part_size[2] = get_u32_le(image + tvn_android_hdr_second_size);
    h.page_size = get_u32_le(image + tvn_android_hdr_page_size);
    h.header_version = get_u32_le(image + tvn_android_hdr_version);
    h.recovery_dtbo_size = get_u32_le(image + tvn_android_hdr_recovery_dtbo_size);
    h.dtb_size = get_u32_le(image + tvn_android_hdr_dtb_size);
    *header = h;
    return 0;
}

int tvn_android_parts(const tvn_android_header& header, uint64_t image_size,
                      tvn_android_part parts[tvn_android_part_count]) {
    uint64_t offset = tvn_android_page;
    for (int i = 0; i < tvn_android_part_count; ++i) {
        parts[i].offset = offset;
        parts[i].size = header.part_size[i];
        // An empty part skips the bounds check, since its offset may lie past the end of an image
        // without trailing padding.
        if (header.part_size[i] != 0 && !tvn_range_ok(offset, header.part_size[i], image_size))
            return -1;
        // A 5000-byte kernel at 2048 takes up 6144 bytes, so the ramdisk starts at 8192.
        offset += tvn_android_page_round(header.part_size[i]);
    }
    return 0;
}

int tvn_img_sig_check(const uint8_t* image, size_t size, bool android9, tvn_android_header* header,
                      tvn_android_part parts[tvn_android_part_count]) {
    if (image == nullptr || !bytes_at(image, size, 0, tvn_android_magic, tvn_android_magic_size))
        return tvn_img_check_not_android;
    const size_t block = android9 ? tvn_img_a9_block_offset : tvn_img_v0_block_offset;
    // Tested before the header fields, so an image that already holds the block is reported as
    // signed whatever its sizes say.
    if (bytes_at(image, size, block, tvn_img_secu_magic, sizeof tvn_img_secu_magic))
        return tvn_img_check_signed;
    if (tvn_android_header_read(image, size, header) != 0 || header->header_version >= 3 ||
        header->page_size != tvn_android_page || tvn_android_parts(*header, size, parts) != 0)
        return tvn_img_check_not_android;
    if (!android9) {
        for (size_t i = tvn_img_v0_block_offset; i < tvn_android_page; ++i)
            if (image[i] != 0)
                return tvn_img_check_extra_cmdline;
        return tvn_img_check_ok;
    }
    // A version 1 header ends before dtb_size, so that field counts for version 2 alone.
    if (header->recovery_dtbo_size != 0 || (header->header_version == 2 && header->dtb_size != 0))
        return tvn_img_check_extra_parts;
    return tvn_img_check_ok;
}

int is_android_9_img(const char* path) {
    if (path == nullptr)
        return 0;
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return 0;
    uint8_t probe[tvn_android_version_probe];
    size_t got = fread(probe, 1, sizeof probe, f.get());
    // A file shorter than the probe will do, as long as bytes 40 to 43 were read.
    if (got < tvn_android_hdr_version + 4)
        return 0;
    uint32_t version = get_u32_le(probe + tvn_android_hdr_version);
    // 0.10 knew version 1 alone; version 2 takes the version 0 road there.
    if constexpr (tvn_release_010)
        return version == 1 ? 1 : 0;
    return version == 1 || version == 2 ? 1 : 0;
}
