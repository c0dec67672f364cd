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

// 1 when the file's header_version is 1 or 2 (the Android 9 layout), else
// 0, also for a file that cannot be read or is too short to hold the field.
int is_android_9_img(const char* path);
