// The Android boot image reader, sha and imgsig.
#include "tests/rsa_block_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include "tool/release.h"
#include "tool/stages/android_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Parts are laid out on pages of this size even when the page size field of a test image holds
// another value.
constexpr size_t k_page = 2048;

// Writes the low byte first, whatever the byte order of the host. There is no range check: at + 3
// must lie inside the vector.
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up to whole pages: 4097 becomes 6144, 2048 stays, and 0 stays 0, so an absent part takes
// no page.
size_t round_page(size_t n) {
    return (n + k_page - 1) / k_page * k_page;
}

// Sizes are in bytes, and 0 means that the part is absent. Tests fill the struct by position, so a
// new field belongs at the end: {4097, 0, 100, 4096, 2} sets the kernel, ramdisk and second stage
// sizes, then page size and version.
struct image_parts {
    uint32_t kernel = 0, ramdisk = 0, second = 0;
    uint32_t page_size = 2048;
    uint32_t version = 0;
};

// A header version that takes the Android 9 road: 2 (0.10 knows 1 alone).
constexpr uint32_t k_android9_version = tvn_release_010 ? 1 : 2;

// An Android boot image: the header page (name and command line filled with
// a pattern below 1024, zero above), then the parts on 2048-byte pages, the
// last one not padded.
std::vector<uint8_t> android_image(const image_parts& s, uint32_t seed = 1) {
    std::vector<uint8_t> img(k_page, 0);
    memcpy(img.data(), "ANDROID!", 8);
    put_le32(img, 8, s.kernel);
    put_le32(img, 12, 0x10008000);
    put_le32(img, 16, s.ramdisk);
    put_le32(img, 24, s.second);
    // Only the field changes; the layout below goes on using k_page. That lets a test build an
    // image whose header disagrees with its real layout.
    put_le32(img, 36, s.page_size);
    put_le32(img, 40, s.version);
    std::vector<uint8_t> text = tvn_pattern(1024 - 48, seed);
    std::copy(text.begin(), text.end(), img.begin() + 48);
    const uint32_t sizes[3] = {s.kernel, s.ramdisk, s.second};
    // The padding goes in before a part, not after it, which leaves the last one unpadded. Sizes
    // {4097, 0, 100} put the kernel at 2048 and the second stage at 8192, for 8292 bytes in all.
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] == 0)
            continue;
        img.resize(round_page(img.size()), 0);
        // Each part gets its own pattern seed, so that swapped or misplaced parts cannot compare
        // equal by accident.
        std::vector<uint8_t> part = tvn_pattern(sizes[i], seed * 10 + i);
        img.insert(img.end(), part.begin(), part.end());
    }
    return img;
}

// The part i of an image built by android_image.
std::vector<uint8_t> image_part(const std::vector<uint8_t>& img, const image_parts& s, int i) {
    const uint32_t sizes[3] = {s.kernel, s.ramdisk, s.second};
    // Walks the same page rounding as the builder: for part 2 of {4097, 0, 100} it adds 6144 and 0
    // to 2048 and arrives at 8192.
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
        // Every sixteenth item ends in a newline instead of a space, so a 32-byte digest gives
        // exactly two lines.
        snprintf(item, sizeof item, tvn_release_010 ? "%02X%s" : "0x%02X,%s", bytes[i],
                 (i + 1) % 16 == 0 ? "\n" : " ");
        s += item;
    }
    return s;
}

// The length is printed in hex ahead of the digest, and an empty part still gets its line and the
// digest of zero bytes.
std::string sha_line(const std::vector<uint8_t>& part) {
    char head[64];
    snprintf(head, sizeof head, "\ntvn log : sha len=0x%zx ...\n", part.size());
    return head + dump(tvn_sha256(part.data(), part.size()));
}

// --- The header reader.

TEST(AndroidImage, HeaderFieldsAndPartPlaces) {
    // The page size field says 4096 while the parts lie on 2048-byte pages. The reader reports the
    // field as it is, and the part places still come from 2048.
    image_parts s{4097, 0, 100, 4096, 2};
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
    // The last part has to end within the given size. One byte less than 8292 cuts the second
    // stage, and the whole layout is refused.
    EXPECT_EQ(tvn_android_parts(h, img.size() - 1, parts), -1);

    // A wrong magic does not fail the read; it only clears the flag, and the decision is left to
    // the caller. Less than a full header page does fail.
    img[7] = '?';
    ASSERT_EQ(tvn_android_header_read(img.data(), img.size(), &h), 0);
    EXPECT_FALSE(h.magic_ok);
    EXPECT_EQ(tvn_android_header_read(img.data(), k_page - 1, &h), -1);
}

// Rounding 0xFFFFFFFF up to a page gives 0x100000000, which would become 0 in 32 bits and place
// the ramdisk on top of the kernel.
TEST(AndroidImage, PartSizesNearTheTopDoNotWrap) {
    std::vector<uint8_t> img = android_image({});
    put_le32(img, 8, 0xFFFFFFFFu);
    put_le32(img, 16, 0xFFFFFFFFu);
    tvn_android_header h;
    ASSERT_EQ(tvn_android_header_read(img.data(), img.size(), &h), 0);
    tvn_android_part parts[3];
    // Header page, rounded kernel, then the unrounded ramdisk. This is the exact size needed: the
    // empty second stage behind it asks for no more room, and one byte less is refused.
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
    } rows[] = {{0, 0}, {1, 1}, {2, tvn_release_010 ? 0 : 1}, {3, 0}, {0x100, 0}};
    // The value 0x100 shows that the whole 32-bit field is compared. A check of its low byte alone
    // would take it for version 0, and a shifted read could take it for 1.
    for (const auto& row : rows) {
        image_parts s;
        s.version = row.version;
        std::vector<uint8_t> img = android_image(s);
        memcpy(img.data(), "NOTMAGIC", 8); // the magic is not looked at
        tvn_write_bytes(dir.file("a.img"), img);
        EXPECT_EQ(is_android_9_img(dir.file("a.img").c_str()), row.expected) << row.version;
    }
    std::vector<uint8_t> short_image = android_image({0, 0, 0, 2048, k_android9_version});
    // The version field covers bytes 40 to 43. At 43 bytes its last byte is missing and the answer
    // is 0, while 44 bytes are enough, although that is far less than a header page.
    short_image.resize(43);
    tvn_write_bytes(dir.file("short.img"), short_image);
    EXPECT_EQ(is_android_9_img(dir.file("short.img").c_str()), 0);
    short_image = android_image({0, 0, 0, 2048, k_android9_version});
    short_image.resize(44);
    tvn_write_bytes(dir.file("short.img"), short_image);
    EXPECT_EQ(is_android_9_img(dir.file("short.img").c_str()), 1);
    // A file that cannot be opened and a null path both answer 0, the same as an image of another
    // layout, so callers cannot tell these cases apart.
    EXPECT_EQ(is_android_9_img(dir.file("nosuch").c_str()), 0);
    EXPECT_EQ(is_android_9_img(nullptr), 0);
}

// --- sha

TEST(Sha, PrintsTheDigestOfEachPart) {
    tvn_temp_dir dir;
    image_parts s{4097, 0, 100};
    std::vector<uint8_t> img = android_image(s);
    tvn_write_bytes(dir.file("boot.img"), img);
    tvn_run_result r = tvn_run({"--sha", "boot.img"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    // The padding line follows the kernel only: 6144 - 4097 = 2047 bytes, or 0x7ff. The absent
    // ramdisk has no padding to report, and the last part is not padded in the file.
    std::string expected = sha_line(image_part(img, s, 0)) + "tvn log : dummy read 0x7ff\n" +
                           sha_line({}) + sha_line(image_part(img, s, 2));
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find("\ntvn log : sha len=0x1001 ...\n"), std::string::npos);
    // SHA-256 of nothing, as each release dumps it.
    EXPECT_NE(r.out.find(tvn_release_010 ? "E3 B0 C4 42 " : "0xE3, 0xB0, 0xC4, 0x42,"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
    // A successful run leaves an empty file with the .sha suffix beside the image, and the image
    // itself must stay unchanged.
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.sha")).size(), 0u);
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img")), img);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"boot.img", "boot.img.sha"}));
}

TEST(Sha, NoPaddingLineForWholePagesAndAnExistingMarkerStays) {
    // A kernel of 4096 bytes fills its pages, so no padding line follows it. The 10-byte ramdisk
    // leaves 2048 - 10 = 2038 bytes, printed as 0x7f6. An extra plain argument has no effect.
    tvn_temp_dir dir;
    image_parts s{4096, 10, 2048};
    std::vector<uint8_t> img = android_image(s);
    tvn_write_bytes(dir.file("boot.img"), img);
    tvn_write_text(dir.file("boot.img.sha"), "kept");
    tvn_run_result r = tvn_run({"--sha", "boot.img", "ignored"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, sha_line(image_part(img, s, 0)) + sha_line(image_part(img, s, 1)) +
                         "tvn log : dummy read 0x7f6\n" + sha_line(image_part(img, s, 2)));
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.sha")), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

// Creating the marker must neither replace the link nor empty the file that it points to.
TEST(Sha, AMarkerThatLinksToAFileStays) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("boot.img"), android_image({10, 0, 0}));
    tvn_write_text(dir.file("marks"), "kept");
    ASSERT_EQ(symlink("marks", dir.file("boot.img.sha").c_str()), 0);
    tvn_run_result r = tvn_run({"--sha", "boot.img"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(dir.file("boot.img.sha").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tvn_read_bytes(dir.file("marks")), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

struct sha_refusal {
    const char* name;
    image_parts parts;
    int64_t cut; // bytes removed from the end of the image (-1: none at all)
};

// GoogleTest finds this function by argument type and prints the case name in messages, instead of
// the raw bytes of the struct.
void PrintTo(const sha_refusal& c, std::ostream* os) {
    *os << c.name;
}

class ShaRefusal : public ::testing::TestWithParam<sha_refusal> {};

TEST_P(ShaRefusal, FailsBeforeAnyDigest) {
    const sha_refusal& c = GetParam();
    tvn_temp_dir dir;
    if (c.cut >= 0) {
        std::vector<uint8_t> img = android_image(c.parts);
        // Cutting after the build leaves the header's sizes untouched, so they now claim more than
        // the file holds.
        img.resize(img.size() - static_cast<size_t>(c.cut));
        tvn_write_bytes(dir.file("boot.img"), img);
    }
    // Comparing with the listing from before the run shows that a refused image leaves no marker
    // file behind, and that a missing image is not created.
    std::vector<std::string> before = dir.list();
    tvn_run_result r = tvn_run({"--sha", "boot.img"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "tvn_encrypt_kvl sha fail[-1]!\n");
    EXPECT_EQ(dir.list(), before);
}

// All rows end in -1, which the exit status shows as 255. The two page size rows fail on the field
// alone, because their parts are complete. The generator turns the names into test names, so they
// must be unique and made of letters, digits or underscores.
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

// --- imgsig

constexpr size_t k_upgrade = 512;

std::vector<uint8_t> openssl_decrypt(const std::vector<uint8_t>& data, const uint8_t* key,
                                     const uint8_t* iv, const std::string& dir) {
    // The data goes through work files in the test directory, which are removed again below, so
    // callers should compare directory listings without depending on them. With -nopad openssl
    // returns all the decrypted bytes; otherwise it would take the last ones for padding and strip
    // or reject them.
    tvn_write_bytes(dir + "/part.enc", data);
    tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(key, 32) +
                                     " -iv " + tvn_hex(iv, 16) + " -in part.enc -out part.dec",
                                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> plain = tvn_read_bytes(dir + "/part.dec");
    tvn_shell("rm -f part.enc part.dec", dir);
    return plain;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads whole pairs only, so a single trailing character is dropped. That is what removes the
    // newline behind the 64 digits of the last line python prints.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Digests recomputed by python3 from the block key files: the key digest
// of the user key (SHA-256 of N as 512 and E as 4 little-endian bytes) and
// the root key hash of a key matrix that lists the root key four times
// (SHA-256 of four copies of the SHA-256 of its verifier key).
struct chain_digests {
    std::vector<uint8_t> key_digest, root_hash;
};

chain_digests python_digests(const tvn_key_chain& c, const std::string& dir) {
    // vkey rebuilds the verifier key from a key file: the word count w is read at 544, N takes 4 *
    // w bytes from the start, and E stands at 552. It appends the two Montgomery values, 2^(64w)
    // mod N and the negated inverse of N mod 2^32, then w itself. For a 2048-bit key w is 64. The
    // first 516 bytes are N and E, which is all that the key digest covers.
    static const char* script =
        "import sys, struct, hashlib\n"
        "def vkey(path):\n"
        "    d = open(path, 'rb').read()\n"
        "    w = struct.unpack_from('<I', d, 544)[0]\n"
        "    n = int.from_bytes(d[0:4 * w], 'little')\n"
        "    rr = pow(2, 64 * w, n)\n"
        "    n0 = (-pow(n % 2**32, -1, 2**32)) % 2**32\n"
        "    return (n.to_bytes(512, 'little') + d[552:556] + rr.to_bytes(512, 'little') +\n"
        "            struct.pack('<II', n0, w))\n"
        "user, root = vkey(sys.argv[1]), vkey(sys.argv[2])\n"
        "print(hashlib.sha256(user[:516]).hexdigest())\n"
        "print(hashlib.sha256(hashlib.sha256(root).digest() * 4).hexdigest())\n";
    tvn_write_text(dir + "/digests.py", script);
    tvn_run_result r = tvn_shell("python3 digests.py '" + c.user + "' '" + c.root + "'", dir);
    tvn_shell("rm -f digests.py", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    chain_digests d;
    // The script prints two lines, the key digest and then the root hash; the newline between them
    // is where the output is split.
    size_t line = r.out.find('\n');
    d.key_digest = from_hex(r.out.substr(0, line));
    d.root_hash = from_hex(r.out.substr(line + 1));
    return d;
}

// Checks one part's signed data: its first 512 bytes restore with the user
// key to a control block over the part, zero-padded, encrypted with the
// block's key; returns that AES key.
std::vector<uint8_t> expect_signed_part(const std::vector<uint8_t>& signed_data,
                                        const std::vector<uint8_t>& part, const tvn_key_chain& c,
                                        const std::string& dir) {
    // The payload is padded to 512 bytes, gains a 512-byte control block, and is then filled to
    // whole pages. A 4097-byte part gives 4608, then 5120, then 6144; a 100-byte part gives 512,
    // 1024 and 2048.
    const size_t padded = (part.size() + 511) / 512 * 512;
    EXPECT_EQ(signed_data.size(), round_page(padded + 512));
    std::vector<uint8_t> block = tvn_python_raw_public(c.user, tvn_slice(signed_data, 0, 512), dir);
    EXPECT_EQ(block.size(), 512u);
    // ASSERT macros need a void function, so the early return does their work here: a short block
    // is reported above and must not be indexed below.
    if (block.size() != 512)
        return {};
    EXPECT_EQ(0, memcmp(block.data() + 12, "TVNC", 4));
    EXPECT_EQ(0, memcmp(block.data() + 252, "TVNC", 4));
    EXPECT_EQ(tvn_le32(block, 16), padded);
    EXPECT_EQ(tvn_le32(block, 20), 512u);
    EXPECT_EQ(tvn_le32(block, 28), padded);
    // The encrypted payload in order: its first 512 bytes stand behind the rest.
    std::vector<uint8_t> payload = tvn_slice(signed_data, padded, 512);
    std::vector<uint8_t> rest = tvn_slice(signed_data, 512, padded - 512);
    payload.insert(payload.end(), rest.begin(), rest.end());
    // The digest in the control block covers the encrypted bytes in their original order, not the
    // order in which they are stored. Hashing signed_data from 512 on would give another value.
    EXPECT_EQ(tvn_slice(block, 32, 32), tvn_sha256(payload.data(), payload.size()));
    std::vector<uint8_t> expected = part;
    expected.resize(padded, 0);
    // The control block carries the AES key at 64 and the IV at 96, so the payload can be
    // decrypted with nothing but the user's public key.
    EXPECT_EQ(openssl_decrypt(payload, block.data() + 64, block.data() + 96, dir), expected);
    for (size_t i = padded + 512; i < signed_data.size(); ++i)
        EXPECT_EQ(signed_data[i], 0) << i;
    return tvn_slice(block, 64, 32);
}

void expect_entry(const std::vector<uint8_t>& out, size_t entry, uint32_t offset, uint32_t size,
                  uint32_t signed_size, const std::vector<uint8_t>& digest) {
    // An entry takes 96 bytes: five 32-bit numbers, 44 zero bytes and a 32-byte key digest. The
    // signed size appears twice, at 8 and at 16.
    EXPECT_EQ(tvn_le32(out, entry), offset);
    EXPECT_EQ(tvn_le32(out, entry + 4), size);
    EXPECT_EQ(tvn_le32(out, entry + 8), signed_size);
    EXPECT_EQ(tvn_le32(out, entry + 12), 2048u);
    EXPECT_EQ(tvn_le32(out, entry + 16), signed_size);
    EXPECT_EQ(tvn_slice(out, entry + 20, 44), std::vector<uint8_t>(44, 0));
    EXPECT_EQ(tvn_slice(out, entry + 64, 32), digest);
}

// The upgrade signature at the end: its block restores to the file's
// digest, the root key hash and the package's AES key, and upgsig checks it.
void expect_upgrade_signature(const std::vector<uint8_t>& out, const tvn_key_chain& c,
                              const std::vector<uint8_t>& root_hash, const std::string& output,
                              const std::string& dir) {
    // The trailing block is opened with the user's public key, independently of the tool's own
    // check that follows.
    std::vector<uint8_t> block =
        tvn_python_raw_public(c.user, tvn_slice(out, out.size() - k_upgrade, k_upgrade), dir);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(block.size(), 512u);
    EXPECT_EQ(tvn_slice(block, 0, 16), std::vector<uint8_t>(16, 0));
    // Covers everything in front of the last 512 bytes, header signature included, so this block
    // has to be made after all other bytes are final.
    EXPECT_EQ(tvn_slice(block, 16, 32), tvn_sha256(out.data(), out.size() - k_upgrade));
    EXPECT_EQ(tvn_slice(block, 48, 32), root_hash);
    // The package keeps its AES key in the 32 bytes at 6944.
    EXPECT_EQ(tvn_slice(block, 80, 32), tvn_slice(tvn_read_bytes(c.package), 6944, 32));
    tvn_run_result r = tvn_run(
        {"--upgsig", "--input", output, "--tvnuserkey", "user.pkg", "--option", "chk"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(ImgSig, Version0Layout) {
    tvn_temp_dir dir;
    // The second number is the size of the user key in bits: 2048 here, which is why the header
    // signature below takes 256 bytes.
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    image_parts s{4097, 0, 100};
    std::vector<uint8_t> img = android_image(s);
    tvn_write_bytes(dir.file("boot.img"), img);
    // Files of the user's with the names that work files once had.
    tvn_write_text(dir.file("boot.img.0"), "mine");
    tvn_write_text(dir.file("boot.img.0.enc.sig"), "mine too");
    tvn_run_result r =
        tvn_run({"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("boot.img.encrypt"));
    // The total is 2048 for the header, 6144 and 2048 for the signed kernel and second stage, and
    // 512 for the upgrade signature.
    ASSERT_EQ(out.size(), 10752u);
    // The listing holds the key files, the input, the two user files and the output; any work file
    // left behind would show up as an extra name.
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"aes.key", "boot.img", "boot.img.0", "boot.img.0.enc.sig",
                                        "boot.img.encrypt", "keymax.bin", "root.ned", "user.ned",
                                        "user.pkg"}));
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.0")), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(tvn_read_bytes(dir.file("boot.img.0.enc.sig")).size(), 8u);

    // The header page: the signed sizes, everything else below 1024 kept.
    EXPECT_EQ(tvn_le32(out, 8), 6144u);
    EXPECT_EQ(tvn_le32(out, 16), 0u);
    EXPECT_EQ(tvn_le32(out, 24), 2048u);
    for (size_t i = 0; i < 1024; ++i) {
        // Skips the three size fields, the only bytes below 1024 that signing may change.
        if ((i >= 8 && i < 12) || (i >= 16 && i < 20) || (i >= 24 && i < 28))
            continue;
        ASSERT_EQ(out[i], img[i]) << i;
    }
    // The security block at 1024.
    EXPECT_EQ(0, memcmp(out.data() + 1024, "TVNSECU!", 8));
    EXPECT_EQ(tvn_le32(out, 1032), 2309u);
    // The count covers the kernel and the second stage; the absent ramdisk is left out, though its
    // entry keeps its place in the table.
    EXPECT_EQ(tvn_le32(out, 1036), 2u);
    // Sixteen bytes that must be ASCII digits; their value changes between runs and is not
    // compared.
    for (size_t i = 1040; i < 1056; ++i)
        EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << i;
    const chain_digests digests = python_digests(c, dir.path);
    const std::vector<uint8_t>& digest = digests.key_digest;
    ASSERT_EQ(digest.size(), 32u);
    // Entries follow one another every 96 bytes from 1056, in the order kernel, ramdisk, second
    // stage. Each holds the place in the signed image, the size before signing and the size after
    // it.
    expect_entry(out, 1056, 2048, 4097, 6144, digest);
    EXPECT_EQ(tvn_slice(out, 1152, 96), std::vector<uint8_t>(96, 0)); // no ramdisk
    // The second stage begins at 2048 + 6144 = 8192, behind the signed kernel. The place is
    // counted in signed sizes, although the unsigned image happens to have the same offset here.
    expect_entry(out, 1248, 8192, 100, 2048, digest);
    EXPECT_EQ(tvn_slice(out, 1344, 192), std::vector<uint8_t>(192, 0));
    // The header signature over 0 to 1535, random bytes behind it.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(out, 1536, 256),
                                   tvn_slice(out, 0, 1536), dir.path));
    // Only shows that the rest of the page was filled. The 256 bytes belong to no signature, but
    // the upgrade signature covers them.
    EXPECT_NE(tvn_slice(out, 1792, 256), std::vector<uint8_t>(256, 0));

    // The parts, encrypted with the package's AES key.
    const std::vector<uint8_t> package_aes = tvn_slice(tvn_read_bytes(c.package), 6944, 32);
    // In this layout both parts must carry the AES key of the package, unlike the Android 9
    // layout, where each has its own.
    EXPECT_EQ(expect_signed_part(tvn_slice(out, 2048, 6144), image_part(img, s, 0), c, dir.path),
              package_aes);
    EXPECT_EQ(expect_signed_part(tvn_slice(out, 8192, 2048), image_part(img, s, 2), c, dir.path),
              package_aes);
    expect_upgrade_signature(out, c, digests.root_hash, "boot.img.encrypt", dir.path);
}

// The parameter is the header version, so that every version taking the Android 9 road is held to
// the same layout.
class ImgSigAndroid9 : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ImgSigAndroid9, BlockPageAndMovedFirstPage) {
    if (tvn_release_010 && GetParam() == 2)
        GTEST_SKIP() << "0.10 signs version 2 with the version 0 layout";
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 2048);
    image_parts s{4097, 0, 100, 2048, GetParam()};
    std::vector<uint8_t> img = android_image(s);
    img[1100] = 0x5A; // extra_cmdline is kept
    tvn_write_bytes(dir.file("boot.img"), img);
    tvn_run_result r = tvn_run(
        {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "signed.img"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("signed.img"));
    // One page more than the version 0 output: header, block page, 8192 bytes of signed data and
    // the 512-byte upgrade signature.
    ASSERT_EQ(out.size(), 12800u);

    // The expected header is the input's own page with just the kernel and second stage sizes
    // replaced. Comparing the whole page also proves that nothing is written at 1024, where the
    // version 0 layout has its security block.
    std::vector<uint8_t> header = img;
    header.resize(2048);
    put_le32(header, 8, 6144);
    put_le32(header, 24, 2048);
    EXPECT_EQ(tvn_slice(out, 0, 2048), header);
    EXPECT_EQ(0, memcmp(out.data() + 2048, "TVNSECU!", 8));
    EXPECT_EQ(tvn_le32(out, 2056), 2309u);
    EXPECT_EQ(tvn_le32(out, 2060), 3u); // always 3
    const chain_digests digests = python_digests(c, dir.path);
    const std::vector<uint8_t>& digest = digests.key_digest;
    ASSERT_EQ(digest.size(), 32u);
    // The table starts 32 bytes into the block page, as in the other layout. The offsets in the
    // entries are the same as there too, so they do not tell where the bytes really stand in this
    // file.
    expect_entry(out, 2048 + 32, 2048, 4097, 6144, digest);
    EXPECT_EQ(tvn_slice(out, 2048 + 128, 96), std::vector<uint8_t>(96, 0));
    expect_entry(out, 2048 + 224, 8192, 100, 2048, digest);
    EXPECT_EQ(tvn_slice(out, 2048 + 320, 1536 - 320), std::vector<uint8_t>(1536 - 320, 0));
    // Signs the header page together with the first 1536 bytes of the block page, 3584 bytes in
    // all, and stands directly behind them.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(out, 3584, 256),
                                   tvn_slice(out, 0, 3584), dir.path));

    // The signed data from its byte 2048 at 4096, its first 2048 bytes at the end.
    std::vector<uint8_t> signed_data = tvn_slice(out, 12800 - 512 - 2048, 2048);
    // The file holds signed bytes 2048 to 8191 at 4096 and signed bytes 0 to 2047 at 10240, just
    // before the upgrade signature. Joining the second piece and then the first gives back the
    // kernel's 6144 bytes followed by the 2048 of the second stage.
    std::vector<uint8_t> rest = tvn_slice(out, 4096, 6144);
    signed_data.insert(signed_data.end(), rest.begin(), rest.end());
    const std::vector<uint8_t> package_aes = tvn_slice(tvn_read_bytes(c.package), 6944, 32);
    std::vector<uint8_t> kernel_aes =
        expect_signed_part(tvn_slice(signed_data, 0, 6144), image_part(img, s, 0), c, dir.path);
    std::vector<uint8_t> second_aes =
        expect_signed_part(tvn_slice(signed_data, 6144, 2048), image_part(img, s, 2), c, dir.path);
    // Every part gets an AES key of its own, different from the package's key. Reusing one key for
    // both parts would pass the layout checks above but fail here.
    EXPECT_NE(kernel_aes, package_aes);
    EXPECT_NE(second_aes, package_aes);
    EXPECT_NE(kernel_aes, second_aes);
    expect_upgrade_signature(out, c, digests.root_hash, "signed.img", dir.path);
}

INSTANTIATE_TEST_SUITE_P(Versions, ImgSigAndroid9, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// A signed image still has its magic and plausible sizes, so it has to be recognised as signed.
// Both layouts are tried, each with its own result code, and an output from an earlier run is in
// place when the refusal happens.
TEST(ImgSig, ResigningAnOwnOutputIsRefused) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    // Both rounds share one directory; boot.img, s.img and again.img are written afresh each time.
    for (uint32_t version : {0u, k_android9_version}) {
        image_parts s{3000, 10, 0, 2048, version};
        tvn_write_bytes(dir.file("boot.img"), android_image(s));
        tvn_run_result r = tvn_run(
            {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "s.img"},
            dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        tvn_write_text(dir.file("again.img"), "earlier output");
        tvn_expect_refusal(
            dir,
            {"--imgsig", "--input", "s.img", "--tvnuserkey", "user.pkg", "--output", "again.img"},
            version == 0 ? 12880 : 12363, "");
    }
}

// With all sizes 0 there is nothing to encrypt, yet the header and the whole file are still
// signed, and the run succeeds.
TEST(ImgSig, AnImageWithoutPartsSignsItsHeader) {
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("boot.img"), android_image({}));
    tvn_run_result r = tvn_run(
        {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "s.img"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("s.img"));
    ASSERT_EQ(out.size(), 2048u + 512);
    EXPECT_EQ(tvn_le32(out, 1036), 1u); // the kernel is counted, sized or not
    // The three entries of 96 bytes stay empty, since no part was signed to fill them.
    EXPECT_EQ(tvn_slice(out, 1056, 288), std::vector<uint8_t>(288, 0));
    // A 1024-bit user key makes a signature of 128 bytes, half of what the layout tests read at
    // the same place.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(out, 1536, 128),
                                   tvn_slice(out, 0, 1536), dir.path));

    // The Android 9 layout still moves a page, of zeros, behind the rest.
    tvn_write_bytes(dir.file("boot.img"), android_image({0, 0, 0, 2048, 1}));
    r = tvn_run(
        {"--imgsig", "--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "s9.img"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    out = tvn_read_bytes(dir.file("s9.img"));
    // Header page, block page, the moved page and the upgrade signature: 2048 + 2048 + 2048 + 512.
    ASSERT_EQ(out.size(), 4096u + 2048 + 512);
    EXPECT_EQ(tvn_le32(out, 2060), 3u);
    EXPECT_EQ(tvn_slice(out, 4096, 2048), std::vector<uint8_t>(2048, 0));
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(out, 3584, 128),
                                   tvn_slice(out, 0, 3584), dir.path));
    r = tvn_run({"--upgsig", "--input", "s9.img", "--tvnuserkey", "user.pkg", "--option", "chk"},
                dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
}

// One refused run: the image is built from parts, then poked, then cut, and the command line in
// args is applied to the result. An empty message still counts as an expectation.
struct img_refusal {
    const char* name;
    image_parts parts;
    // Offsets count from the start of the image, and a poke must lie inside the image as built,
    // because it is applied before the cut.
    std::vector<std::pair<size_t, uint32_t>> pokes; // u32 written into the image
    int64_t cut;                                    // bytes removed from its end
    std::vector<std::string> args;                  // behind --imgsig
    int code;
    const char* message;
};

void PrintTo(const img_refusal& c, std::ostream* os) {
    *os << c.name;
}

class ImgSigRefusal : public ::testing::TestWithParam<img_refusal> {};

TEST_P(ImgSigRefusal, LeavesEverythingAsItWas) {
    const img_refusal& c = GetParam();
    if (tvn_release_010 && std::string(c.name) == "Dtb")
        GTEST_SKIP() << "0.10 signs version 2 with the version 0 layout";
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 1024, 1024);
    std::vector<uint8_t> img = android_image(c.parts);
    // Pokes come after the build, so they can overwrite fields and part bytes that the builder has
    // already filled in.
    for (const auto& [at, value] : c.pokes)
        put_le32(img, at, value);
    img.resize(img.size() - static_cast<size_t>(c.cut));
    tvn_write_bytes(dir.file("boot.img"), img);
    // The output file exists before the run, so a refusal that came after the file was opened for
    // writing would have something to destroy.
    tvn_write_text(dir.file("out.img"), "earlier output");
    // A file of the user's with a work file's usual name.
    tvn_write_text(dir.file("boot.img.0"), "the user's own");
    std::vector<std::string> args = {"--imgsig"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tvn_expect_refusal(dir, args, c.code, c.message);
}

// A complete and valid command line. In the rows that use it the refusal is therefore caused by
// the image alone.
const std::vector<std::string> k_signing = {"--input",  "boot.img", "--tvnuserkey",
                                            "user.pkg", "--output", "out.img"};
// The kernel of 3000 bytes takes two pages, so the second stage begins at 2048 + 4096 = 6144. The
// row that plants a marker there depends on this size.
const image_parts k_v0{3000, 0, 100};
const image_parts k_v2{3000, 0, 100, 2048, k_android9_version};
// Written as the first four bytes of a part, low byte first, to make the part look as if it
// already had a stage prefix.
constexpr uint32_t k_stage_marker = 0x12348765;

// The code tells which layout refused and at which step, so most faults appear once per layout. An
// unwritable output wins over a wrong magic: 12862 and 12344 are expected even with the magic
// overwritten. The two pokes of NoMagic spell "ANDROID?", so only the eighth byte is wrong.
// Version 3 takes the version 0 road and is refused there with 12876. The poke of 0x100 at 1600
// changes byte 1601 alone, which shows that a single stray byte in that area is enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImgSigRefusal,
    ::testing::Values(
        img_refusal{
            "NoKey", k_v0, {}, 0, {"--input", "boot.img", "--output", "out.img"}, 12810, ""},
        img_refusal{"KeyMissing",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "nosuch.pkg", "--output", "out.img"},
                    12810,
                    "tvn log: error! Illegal key [nosuch.pkg]\n"},
        img_refusal{"NoInput",
                    k_v0,
                    {},
                    0,
                    {"--tvnuserkey", "user.pkg", "--output", "out.img"},
                    12810,
                    "tvn log: error! Please set input first!\n"},
        img_refusal{"InputMissing",
                    k_v0,
                    {},
                    0,
                    {"--input", "nosuch.img", "--tvnuserkey", "user.pkg", "--output", "out.img"},
                    12810,
                    "tvn log: error! Illegal [input] nosuch.img\n"},
        img_refusal{"Android9NoKey", k_v2, {}, 0, {"--input", "boot.img"}, 12281, ""},
        img_refusal{"Android9KeyMissing",
                    k_v2,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "nosuch"},
                    12286,
                    "tvn log: error! Illegal key [nosuch]\n"},
        img_refusal{"OutputIsTheInput",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "boot.img"},
                    12862,
                    ""},
        img_refusal{"OutputIsThePackage",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
                    12862,
                    ""},
        img_refusal{"Android9OutputIsTheInput",
                    k_v2,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "boot.img"},
                    12344,
                    ""},
        img_refusal{"Android9OutputIsThePackage",
                    k_v2,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
                    12344,
                    ""},
        img_refusal{"OutputCannotBeWritten",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "no/out.img"},
                    12862,
                    ""},
        // The output is made before the image is looked at.
        img_refusal{"OutputCannotBeWrittenNoMagic",
                    k_v0,
                    {{0, 0}},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "no/out.img"},
                    12862,
                    ""},
        img_refusal{"Android9OutputCannotBeWrittenNoMagic",
                    k_v2,
                    {{0, 0}},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.pkg", "--output", "no/out.img"},
                    12344,
                    ""},
        img_refusal{"NoMagic", k_v0, {{0, 0x52444E41}, {4, 0x3F44494F}}, 0, k_signing, 12876, ""},
        img_refusal{"Version3", {3000, 0, 100, 2048, 3}, {}, 0, k_signing, 12876, ""},
        img_refusal{"PageSize4096", {3000, 0, 100, 4096, 0}, {}, 0, k_signing, 12876, ""},
        img_refusal{"CutImage", k_v0, {}, 1, k_signing, 12876, ""},
        img_refusal{"CutHeader", {}, {}, 1, k_signing, 12876, ""},
        img_refusal{"Android9NoMagic", k_v2, {{0, 0}}, 0, k_signing, 12359, ""},
        img_refusal{"Android9PageSize0", {3000, 0, 100, 0, 1}, {}, 0, k_signing, 12359, ""},
        img_refusal{"Android9CutImage", k_v2, {}, 1, k_signing, 12359, ""},
        img_refusal{"ExtraCommandLineAt1100", k_v0, {{1100, 1}}, 0, k_signing, 13072, ""},
        img_refusal{"ExtraCommandLineAt1600", k_v0, {{1600, 0x100}}, 0, k_signing, 13072, ""},
        img_refusal{"RecoveryDtbo", {3000, 0, 100, 2048, 1}, {{1632, 4}}, 0, k_signing, 12372, ""},
        img_refusal{"Dtb", k_v2, {{1648, 4}}, 0, k_signing, 12372, ""},
        img_refusal{"PlainKeyFile",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.ned", "--output", "out.img"},
                    13091,
                    tvn_release_010 ? "" : "tvn log : why not process file boot.img.0.enc\n"},
        img_refusal{"Android9PlainKeyFile",
                    k_v2,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "user.ned", "--output", "out.img"},
                    7964,
                    ""},
        // A part that begins with a stage prefix marker would be signed 80
        // bytes off its place.
        img_refusal{"StagePrefixInTheSecondStage",
                    k_v0,
                    {{2048 + 4096, k_stage_marker}},
                    0,
                    k_signing,
                    13091,
                    tvn_release_010 ? "" : "tvn log : why not process file boot.img.2.enc\n"},
        img_refusal{"Android9StagePrefixInTheKernel",
                    k_v2,
                    {{2048, k_stage_marker}},
                    0,
                    k_signing,
                    12590,
                    ""},
        // A key that does not load leaves every part without signed data:
        // the key is what failed.
        img_refusal{"KeyDoesNotLoadWithParts",
                    k_v0,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "aes.key", "--output", "out.img"},
                    13083,
                    tvn_release_010 ? "" : "tvn log : why not process file boot.img.0.enc\n"},
        img_refusal{"Android9KeyDoesNotLoadWithParts",
                    k_v2,
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "aes.key", "--output", "out.img"},
                    12581,
                    ""},
        img_refusal{"KeyDoesNotLoad",
                    {},
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "aes.key", "--output", "out.img"},
                    13083,
                    ""},
        img_refusal{"Android9KeyDoesNotLoad",
                    {0, 0, 0, 2048, 1},
                    {},
                    0,
                    {"--input", "boot.img", "--tvnuserkey", "aes.key", "--output", "out.img"},
                    12581,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
