// Header fields and part places of an Android boot image.
#include "tool/stages/android_image.h"

#include "tool/common/bytes.h"
#include "tool/common/fileio.h"

#include <cstdio>

const uint8_t tvn_android_magic[tvn_android_magic_size] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};

int tvn_android_header_read(const uint8_t* image, size_t n, tvn_android_header* header) {
    if (image == nullptr || header == nullptr || n < tvn_android_page)
        return -1;
    tvn_android_header h;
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
        if (header.part_size[i] != 0 && !tvn_range_ok(offset, header.part_size[i], image_size))
            return -1;
        offset += tvn_android_page_round(header.part_size[i]);
    }
    return 0;
}

int is_android_9_img(const char* path) {
    if (path == nullptr)
        return 0;
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return 0;
    uint8_t probe[tvn_android_version_probe];
    size_t got = fread(probe, 1, sizeof probe, f.get());
    if (got < tvn_android_hdr_version + 4)
        return 0;
    uint32_t version = get_u32_le(probe + tvn_android_hdr_version);
    return version == 1 || version == 2 ? 1 : 0;
}
