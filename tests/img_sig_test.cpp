// The Android boot image reader, sha and imgsig.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "tool/stages/android_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>

namespace {

constexpr size_t k_page = 2048;

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t round_page(size_t n) {
    return (n + k_page - 1) / k_page * k_page;
}

struct image_spec {
    uint32_t kernel = 0, ramdisk = 0, second = 0;
    uint32_t page_size = 2048;
    uint32_t version = 0;
};

// An Android boot image: the header page (name and command line filled with
// a pattern below 1024, zero above), then the parts on 2048-byte pages, the
// last one not padded.
std::vector<uint8_t> android_image(const image_spec& s, uint32_t seed = 1) {
    std::vector<uint8_t> img(k_page, 0);
    memcpy(img.data(), "ANDROID!", 8);
    put_le32(img, 8, s.kernel);
    put_le32(img, 12, 0x10008000);
    put_le32(img, 16, s.ramdisk);
    put_le32(img, 24, s.second);
    put_le32(img, 36, s.page_size);
    put_le32(img, 40, s.version);
    std::vector<uint8_t> text = tvn_pattern(1024 - 48, seed);
    std::copy(text.begin(), text.end(), img.begin() + 48);
    const uint32_t sizes[3] = {s.kernel, s.ramdisk, s.second};
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] == 0)
            continue;
        img.resize(round_page(img.size()), 0);
        std::vector<uint8_t> part = tvn_pattern(sizes[i], seed * 10 + i);
        img.insert(img.end(), part.begin(), part.end());
    }
    return img;
}

// The part i of an image built by android_image.
std::vector<uint8_t> image_part(const std::vector<uint8_t>& img, const image_spec& s, int i) {
    const uint32_t sizes[3] = {s.kernel, s.ramdisk, s.second};
    size_t at = k_page;
    for (int j = 0; j < i; ++j)
        at += round_page(sizes[j]);
    return tvn_slice(img, at, sizes[i]);
}

// What tvn_u8_printf prints for a digest.
std::string dump(const std::vector<uint8_t>& bytes) {
    std::string s;
    char item[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(item, sizeof item, "0x%02X,%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
        s += item;
    }
    return s;
}

std::string sha_line(const std::vector<uint8_t>& part) {
    char head[64];
    snprintf(head, sizeof head, "\ntvn log : sha len=0x%zx ...\n", part.size());
    return head + dump(tvn_sha256(part.data(), part.size()));
}

// --- The header reader.

TEST(AndroidImage, HeaderFieldsAndPartPlaces) {
    image_spec s{4097, 0, 100, 4096, 2};
    std::vector<uint8_t> img = android_image(s);
    put_le32(img, 1632, 7);
    put_le32(img, 1648, 9);
    tvn_android_header h;
    ASSERT_EQ(tvn_android_header_read(img.data(), img.size(), &h), 0);
    EXPECT_TRUE(h.magic_ok);
    EXPECT_EQ(h.part_size[0], 4097u);
    EXPECT_EQ(h.part_size[1], 0u);
    EXPECT_EQ(h.part_size[2], 100u);
    EXPECT_EQ(h.page_size, 4096u);
    EXPECT_EQ(h.header_version, 2u);
    EXPECT_EQ(h.recovery_dtbo_size, 7u);
    EXPECT_EQ(h.dtb_size, 9u);
    tvn_android_part parts[3];
    ASSERT_EQ(tvn_android_parts(h, img.size(), parts), 0);
    // A missing ramdisk takes no room.
    EXPECT_EQ(parts[0].offset, 2048u);
    EXPECT_EQ(parts[1].offset, 8192u);
    EXPECT_EQ(parts[2].offset, 8192u);
    EXPECT_EQ(img.size(), 8192u + 100);
    EXPECT_EQ(tvn_android_parts(h, img.size() - 1, parts), -1);

    img[7] = '?';
    ASSERT_EQ(tvn_android_header_read(img.data(), img.size(), &h), 0);
    EXPECT_FALSE(h.magic_ok);
    EXPECT_EQ(tvn_android_header_read(img.data(), k_page - 1, &h), -1);
}

TEST(AndroidImage, PartSizesNearTheTopDoNotWrap) {
    std::vector<uint8_t> img = android_image({});
    put_le32(img, 8, 0xFFFFFFFFu);
    put_le32(img, 16, 0xFFFFFFFFu);
    tvn_android_header h;
    ASSERT_EQ(tvn_android_header_read(img.data(), img.size(), &h), 0);
    tvn_android_part parts[3];
    const uint64_t end = 2048 + 0x100000000ull + 0xFFFFFFFFull;
    EXPECT_EQ(tvn_android_parts(h, end, parts), 0);
    EXPECT_EQ(parts[1].offset, 2048 + 0x100000000ull);
    EXPECT_EQ(tvn_android_parts(h, end - 1, parts), -1);
}

TEST(AndroidImage, Android9LayoutByHeaderVersion) {
    tvn_temp_dir dir;
    struct {
        uint32_t version;
        int expected;
    } rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {0x100, 0}};
    for (const auto& row : rows) {
        image_spec s;
        s.version = row.version;
        std::vector<uint8_t> img = android_image(s);
        memcpy(img.data(), "NOTMAGIC", 8); // the magic is not looked at
        tvn_write_bytes(dir.file("a.img"), img);
        EXPECT_EQ(is_android_9_img(dir.file("a.img").c_str()), row.expected) << row.version;
    }
    std::vector<uint8_t> short_image = android_image({0, 0, 0, 2048, 2});
    short_image.resize(43);
    tvn_write_bytes(dir.file("short.img"), short_image);
    EXPECT_EQ(is_android_9_img(dir.file("short.img").c_str()), 0);
    short_image = android_image({0, 0, 0, 2048, 2});
    short_image.resize(44);
    tvn_write_bytes(dir.file("short.img"), short_image);
    EXPECT_EQ(is_android_9_img(dir.file("short.img").c_str()), 1);
    EXPECT_EQ(is_android_9_img(dir.file("nosuch").c_str()), 0);
    EXPECT_EQ(is_android_9_img(nullptr), 0);
}

// --- sha

TEST(Sha, PrintsTheDigestOfEachPart) {
    tvn_temp_dir dir;
    image_spec s{4097, 0, 100};
    std::vector<uint8_t> img = android_image(s);
    tvn_write_bytes(dir.file("boot.img"), img);
    tvn_run_result r = tvn_run({"--sha", "boot.img"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string expected = sha_line(image_part(img, s, 0)) + "tvn log : dummy read 0x7ff\n" +
                           sha_line({}) + sha_line(image_part(img, s, 2));
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find("\ntvn log : sha len=0x1001 ...\n"), std::string::npos);
    EXPECT_NE(r.out.find("0xE3, 0xB0, 0xC4, 0x42,"), std::string::npos); // SHA-256 of nothing
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.sha")).size(), 0u);
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img")), img);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"boot.img", "boot.img.sha"}));
}

TEST(Sha, NoPaddingLineForWholePagesAndAnExistingMarkerStays) {
    tvn_temp_dir dir;
    image_spec s{4096, 10, 2048};
    std::vector<uint8_t> img = android_image(s);
    tvn_write_bytes(dir.file("boot.img"), img);
    tvn_write_text(dir.file("boot.img.sha"), "kept");
    tvn_run_result r = tvn_run({"--sha", "boot.img", "ignored"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, sha_line(image_part(img, s, 0)) + sha_line(image_part(img, s, 1)) +
                         "tvn log : dummy read 0x7f6\n" + sha_line(image_part(img, s, 2)));
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.sha")), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

struct sha_refusal {
    const char* name;
    image_spec spec;
    int64_t cut; // bytes removed from the end of the image (-1: none at all)
};

void PrintTo(const sha_refusal& c, std::ostream* os) {
    *os << c.name;
}

class ShaRefusal : public ::testing::TestWithParam<sha_refusal> {};

TEST_P(ShaRefusal, FailsBeforeAnyDigest) {
    const sha_refusal& c = GetParam();
    tvn_temp_dir dir;
    if (c.cut >= 0) {
        std::vector<uint8_t> img = android_image(c.spec);
        img.resize(img.size() - static_cast<size_t>(c.cut));
        tvn_write_bytes(dir.file("boot.img"), img);
    }
    std::vector<std::string> before = dir.list();
    tvn_run_result r = tvn_run({"--sha", "boot.img"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "tvn_encrypt_kvl sha fail[-1]!\n");
    EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShaRefusal,
                         ::testing::Values(sha_refusal{"PageSizeZero", {4097, 0, 100, 0}, 0},
                                           sha_refusal{"PageSize4096", {4097, 0, 100, 4096}, 0},
                                           sha_refusal{"LastPartCut", {4097, 0, 100}, 1},
                                           sha_refusal{"KernelCut", {4097, 0, 0}, 1},
                                           sha_refusal{"HeaderCut", {0, 0, 0}, 1},
                                           sha_refusal{"NoImage", {}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha, WithoutAnImageArgument) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--sha"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "tvn_encrypt_kvl sha fail[-1]!\n");
    EXPECT_TRUE(dir.list().empty());
}

} // namespace
