// The Android boot image as imgsig and sha read it: the header fields they
// use and the places of the kernel, ramdisk and second stage, which stand on
// 2048-byte pages from 2048 whatever page_size says.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t tvn_android_page = 2048; // the header page, and the part alignment
constexpr size_t tvn_android_magic_size = 8;
extern const uint8_t tvn_android_magic[tvn_android_magic_size]; // "ANDROID!"

// Header fields (u32 little-endian).
constexpr size_t tvn_android_hdr_kernel_size = 8;
constexpr size_t tvn_android_hdr_ramdisk_size = 16;
constexpr size_t tvn_android_hdr_second_size = 24;
constexpr size_t tvn_android_hdr_page_size = 36;
constexpr size_t tvn_android_hdr_version = 40;
// Versions 1 and 2 only: parts that the signed layouts have no place for.
constexpr size_t tvn_android_hdr_recovery_dtbo_size = 1632;
constexpr size_t tvn_android_hdr_dtb_size = 1648; // version 2

// The bytes that tell the Android 9 layout: header_version and what stands
// in front of it.
constexpr size_t tvn_android_version_probe = 608;

constexpr int tvn_android_part_count = 3; // kernel, ramdisk, second stage

struct tvn_android_header {
    bool magic_ok = false;
    uint32_t part_size[tvn_android_part_count] = {}; // kernel, ramdisk, second stage
    uint32_t page_size = 0;
    uint32_t header_version = 0;
    uint32_t recovery_dtbo_size = 0;
    uint32_t dtb_size = 0;
};

struct tvn_android_part {
    uint64_t offset = 0; // in the image
    uint32_t size = 0;
};

// Reads the header fields from the first n bytes of an image. 0, or -1
// when fewer than the 2048 bytes of the header page are present.
int tvn_android_header_read(const uint8_t* image, size_t n, tvn_android_header* header);

// Places the parts: the kernel at 2048, each next part behind the one
// before rounded up to 2048 (a part of size 0 takes no room). 0, or -1
// when a part runs past image_size.
int tvn_android_parts(const tvn_android_header& header, uint64_t image_size,
                      tvn_android_part parts[tvn_android_part_count]);

// Rounds up to a multiple of 2048, in 64 bits.
inline uint64_t tvn_android_page_round(uint64_t n) {
    return (n + tvn_android_page - 1) / tvn_android_page * tvn_android_page;
}

// What imgsig checks before it writes anything, in this order.
enum : int {
    tvn_img_check_ok = 0,
    // No "ANDROID!" magic, a header_version of 3 or more (another layout), a
    // page_size other than 2048, an image under 2048 bytes or a part past
    // its end: each would be signed cut or from the wrong bytes.
    tvn_img_check_not_android = 1,
    tvn_img_check_signed = 2,        // "TVNSECU!" where the security block goes
    tvn_img_check_extra_cmdline = 3, // version 0: header bytes 1024 to 2047 not zero
    tvn_img_check_extra_parts = 4,   // versions 1, 2: a recovery DTBO or a DTB
};

// Where the security block goes: in the header page (version 0 layout) or
// in a page of its own behind it (Android 9 layout).
constexpr size_t tvn_img_v0_block_offset = 1024;
constexpr size_t tvn_img_a9_block_offset = 2048;
extern const uint8_t tvn_img_secu_magic[8]; // "TVNSECU!"

// Checks the image for the layout and gives its header and part places.
int tvn_img_sig_check(const uint8_t* image, size_t size, bool android9, tvn_android_header* header,
                      tvn_android_part parts[tvn_android_part_count]);

// 1 when the file's header_version is 1 or 2 (the Android 9 layout; 0.10:
// 1 alone), else 0, also for a file that cannot be read or is too short to
// hold the field.
int is_android_9_img(const char* path);
