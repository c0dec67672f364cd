// bootmk3: the boot package, its FIP block and DDR firmware table, the
// stage placement, the USB part and the derived files, byte for byte.
#include "tests/boot_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

// Entry 1 of the table at 0x20 is BL31's, and this is the one stage UUID compared in full. Its
// first four bytes, read as a little-endian word, give 0x6D08D447, which is k_uuid_words[1], so
// the two constants have to change together.
const uint8_t k_bl31_uuid[16] = {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46,
                                 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00};
// First little-endian word of each stage's UUID, in the order BL30, BL31, BL32, BL33. The position
// here is the index k used throughout: table entry at 0x20 + 40 * k, second table entry at 0xC0 +
// 40 * k, load block at 0x188 + 0x468 * k.
const uint32_t k_uuid_words[4] = {0x3DFD6697, 0x6D08D447, 0x89E1D005, 0xA7EED0D6};
// UUID of the entry behind the two tables of four 40-byte entries: 0x20 + 8 * 40 = 0x160. It
// describes a fifth load block, which belongs to no stage file.
const uint8_t k_info4_uuid[16] = {0x8e, 0x59, 0xd6, 0x5d, 0x5e, 0x8b, 0xe6, 0x11,
                                  0xbc, 0xb5, 0xf0, 0xde, 0xf1, 0x83, 0x72, 0x96};

// Runs the command on the file bl2, which the caller must have written to dir, and returns the
// bytes of the file named by output. That name is not passed to the program; bl2.pkg is simply
// what it writes for this input when no key and no --output are given. Later calls in the same
// directory replace the earlier package.
std::vector<uint8_t> run_bootmk3(const tvn_temp_dir& dir, const std::vector<std::string>& extra,
                                 const std::string& output = "bl2.pkg") {
    // The checks below are EXPECTs because gtest's ASSERT macros need a function that returns
    // void. After a failed run the caller therefore goes on with whatever was read.
    std::vector<std::string> args = {"--bootmk3", "--bl2", "bl2"};
    args.insert(args.end(), extra.begin(), extra.end());
    tvn_run_result r = tvn_run(args, dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    return tvn_read_bytes(dir.file(output));
}

// Fixes the smallest package: 65536 bytes of BL2, then a 16384-byte FIP block, 81920 in all. The
// offsets checked here are the base for the other tests, which look only at what their own options
// change.
TEST(BootMake, Bl2AloneGivesTheBareLayoutAndTheDerivedFiles) {
    tvn_temp_dir dir;
    // Longer than the 65536 bytes BL2 has in the package, so the test also shows that the last
    // 4464 bytes are dropped and do not push the FIP block back.
    std::vector<uint8_t> bl2 = tvn_pattern(70000, 1);
    tvn_write_bytes(dir.file("bl2"), bl2);
    std::vector<uint8_t> pkg = run_bootmk3(dir, {});
    ASSERT_EQ(pkg.size(), 81920u);
    EXPECT_EQ(tvn_slice(pkg, 0, 65536), tvn_slice(bl2, 0, 65536));

    std::vector<uint8_t> fip = tvn_slice(pkg, 65536, 16384);
    EXPECT_EQ(tvn_slice(fip, 0, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(tvn_le32(fip, 0x10), 0xAA640001u);
    EXPECT_EQ(tvn_le32(fip, 0x14), 0x12345678u);
    // Stages that are not given keep their entry in the first table, with offset 0x4000 (the end
    // of the FIP block, as offsets count from its start) and size 0. Their entry in the second
    // table, at 0xC0, stays all zero.
    for (size_t k = 0; k < 4; ++k) {
        size_t e = 0x20 + 40 * k;
        EXPECT_EQ(tvn_le32(fip, e), k_uuid_words[k]) << k;
        EXPECT_EQ(tvn_le64(fip, e + 16), 0x4000u) << k;
        EXPECT_EQ(tvn_le64(fip, e + 24), 0u) << k;
        EXPECT_EQ(tvn_slice(fip, 0xC0 + 40 * k, 40), std::vector<uint8_t>(40, 0)) << k;
    }
    EXPECT_EQ(tvn_slice(fip, 0x20 + 40, 16), std::vector<uint8_t>(k_bl31_uuid, k_bl31_uuid + 16));
    EXPECT_EQ(tvn_slice(fip, 0x160, 16), std::vector<uint8_t>(k_info4_uuid, k_info4_uuid + 16));
    // Offset and size of the fifth load block: 0x188 + 4 * 0x468 = 0x1328. That block ends at
    // 0x1790, exactly where the DDR firmware table starts with its @DFM mark.
    EXPECT_EQ(tvn_le64(fip, 0x170), 0x1328u);
    EXPECT_EQ(tvn_le64(fip, 0x178), 0x468u);
    // Default load information in every block, BL31's at 0x5F8.
    EXPECT_EQ(tvn_le64(fip, 0x188 + 8), 0x1100000u);
    // Load information fills 32 bytes from block + 8: three 64-bit values, then two 32-bit ones.
    // For BL31 the block starts at 0x188 + 0x468 = 0x5F0, so the values run from 0x5F8 to 0x617.
    EXPECT_EQ(tvn_le64(fip, 0x5F8), 0x10100000u);
    EXPECT_EQ(tvn_le64(fip, 0x600), 0x5000000u);
    EXPECT_EQ(tvn_le64(fip, 0x608), 0x5100000u);
    EXPECT_EQ(tvn_le32(fip, 0x610), 0x300000u);
    EXPECT_EQ(tvn_le32(fip, 0x614), 0x200000u);
    EXPECT_EQ(tvn_le32(fip, 0x188 + 2 * 0x468 + 0x20), 0x2000000u);
    EXPECT_EQ(tvn_le64(fip, 0x188 + 3 * 0x468 + 8), 0x1000000u);
    EXPECT_EQ(tvn_slice(fip, 0x188 + 4 * 0x468, 0x468), std::vector<uint8_t>(0x468, 0));
    EXPECT_EQ(0, memcmp(fip.data() + 0x1790, "@DFM", 4));
    EXPECT_EQ(tvn_le16(fip, 0x1794), 0u);
    // Without a key the block ends in a SHA-256 of everything from 0x10 up to the digest itself.
    // The first 16 bytes are left out of it, so they are checked separately above.
    EXPECT_EQ(tvn_slice(fip, 0x3FE0, 32), tvn_sha256(fip.data() + 0x10, 0x3FE0 - 0x10));

    // The USB pair is the package cut at 65536: BL2 in one file and all the rest in the other.
    // Here the rest is the FIP block alone, as no stage follows it.
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.pkg.usb.bl2")), tvn_slice(pkg, 0, 65536));
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.pkg.usb.tpl")), fip);
    std::vector<uint8_t> sd = tvn_read_bytes(dir.file("bl2.pkg.sd.bin"));
    ASSERT_EQ(sd.size(), 512 + pkg.size());
    EXPECT_EQ(tvn_slice(sd, 512, pkg.size()), pkg);

    // A second run under another name must give the same package, while the first 512 bytes of the
    // SD image differ from run to run. That is why SD images are compared from byte 512 on only.
    ASSERT_EQ(tvn_run({"--bootmk3", "--bl2", "bl2", "--output", "again"}, dir.path).status, 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("again")), pkg);
    std::vector<uint8_t> sd2 = tvn_read_bytes(dir.file("again.sd.bin"));
    EXPECT_EQ(tvn_slice(sd2, 512, pkg.size()), pkg);
    EXPECT_NE(tvn_slice(sd2, 0, 512), tvn_slice(sd, 0, 512));
    // The whole directory is compared, so a temporary file left behind by either run fails the
    // test as well.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{
                              "again", "again.sd.bin", "again.usb.bl2", "again.usb.tpl", "bl2",
                              "bl2.pkg", "bl2.pkg.sd.bin", "bl2.pkg.usb.bl2", "bl2.pkg.usb.tpl"}));
}

// Follows one DDR blob from its file into the 64-byte table entry at 0x17A0 and the payload area,
// then adds a second blob to show how offsets and order are worked out.
TEST(BootMake, DdrBlobIsPaddedAndListed) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 2));
    // One payload byte behind a 96-byte blob header, the most extreme case of padding: 1 byte
    // grows to 16384.
    std::vector<uint8_t> blob = tvn_ddr_blob(tvn_pattern(1, 3));
    ASSERT_EQ(blob.size(), 97u);
    tvn_write_bytes(dir.file("ddr"), blob);
    tvn_write_bytes(dir.file("bl30"), tvn_fake_stage_file(3000, false, 4));
    std::vector<uint8_t> pkg = run_bootmk3(dir, {"--ddrfw0", "ddr", "--bl30", "bl30"});
    std::vector<uint8_t> fip = tvn_slice(pkg, 65536, 16384);
    EXPECT_EQ(tvn_le16(fip, 0x1794), 1u);
    // The entry takes two pieces straight from the blob's header: bytes 32 to 39 go to the start
    // of the entry and bytes 48 to 63 to entry + 16. The values in between, offset and size, are
    // worked out by the program.
    EXPECT_EQ(tvn_slice(fip, 0x17A0, 8), tvn_slice(blob, 32, 8));
    EXPECT_EQ(tvn_slice(fip, 0x17A0 + 16, 16), tvn_slice(blob, 48, 16));
    // Offset, then size. The offset counts from the start of the FIP block, so 0x4000 is package
    // byte 65536 + 16384 = 81920. The size is the padded one, not the single byte in the file.
    EXPECT_EQ(tvn_le32(fip, 0x17A8), 0x4000u);
    EXPECT_EQ(tvn_le32(fip, 0x17AC), 0x4000u);
    // The entry's digest covers the payload with its zero padding, so it is built here over all
    // 16384 bytes. A digest of the unpadded byte would not match.
    std::vector<uint8_t> padded(16384, 0);
    padded[0] = blob[96];
    EXPECT_EQ(tvn_slice(fip, 0x17A0 + 32, 32), tvn_sha256(padded.data(), padded.size()));
    EXPECT_EQ(tvn_slice(pkg, 81920, 16384), padded);
    EXPECT_EQ(tvn_slice(fip, 0x17E0, 64), std::vector<uint8_t>(64, 0));
    // BL30 starts behind the padded DDR payload: 0x4000 + 0x4000 = 0x8000. Without a blob the
    // first stage starts at 0x4000.
    EXPECT_EQ(tvn_le64(fip, 0x20 + 16), 0x8000u);
    EXPECT_EQ(tvn_slice(fip, 0x3FE0, 32), tvn_sha256(fip.data() + 0x10, 0x3FE0 - 0x10));

    // A second blob follows the first one's padded payload.
    tvn_write_bytes(dir.file("ddr2"), tvn_ddr_blob(tvn_pattern(20000, 5)));
    // The options are given in reverse on purpose. The entries follow the slot number, so ddrfw0
    // comes first and ddr2 second, at 0x8000. Its 20000 bytes are padded to the next multiple of
    // 16384, which is 32768 or 0x8000. In command line order the second entry would read 0xC000
    // and 0x4000 instead.
    pkg = run_bootmk3(dir, {"--ddrfw3", "ddr2", "--ddrfw0", "ddr"});
    fip = tvn_slice(pkg, 65536, 16384);
    EXPECT_EQ(tvn_le16(fip, 0x1794), 2u);
    EXPECT_EQ(tvn_le32(fip, 0x17E8), 0x8000u);
    EXPECT_EQ(tvn_le32(fip, 0x17EC), 0x8000u);
    EXPECT_EQ(pkg.size(), 81920u + 0x4000 + 0x8000);
}

// Walks the four stages in table order with a running offset. Stages are not padded or aligned:
// BL30 lies at 0x4000 = 16384, BL31 at 21384, BL33 at 29040, and the package ends at 65536 + 29796
// = 95332.
TEST(BootMake, StagesArePlacedBackToBack) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 6));
    // BL30 and BL33 plain, BL31 behind a stage header, BL32 absent.
    std::vector<uint8_t> bl30 = tvn_fake_stage_file(5000, false, 7);
    // The second argument puts a 256-byte stage header in front, which moves everything behind it:
    // the key data goes from 88 to 344 and the payload from 1168 to 1424.
    std::vector<uint8_t> bl31 = tvn_fake_stage_file(7000, true, 8);
    std::vector<uint8_t> bl33 = tvn_fake_stage_file(100, false, 9);
    tvn_write_bytes(dir.file("bl30"), bl30);
    tvn_write_bytes(dir.file("bl31"), bl31);
    tvn_write_bytes(dir.file("bl33"), bl33);
    // The file named for BL32 does not exist. For a stage that counts as absent, not as an error,
    // and the run must still succeed; a missing BL2 is refused.
    std::vector<uint8_t> pkg = run_bootmk3(
        dir, {"--bl30", "bl30", "--bl31", "bl31", "--bl32", "missing", "--bl33", "bl33"});
    std::vector<uint8_t> fip = tvn_slice(pkg, 65536, 16384);

    // What to expect of one stage: skip is the number of leading file bytes left out of the
    // package, and key_at is where the 1036 bytes copied to its load block start. A null file
    // stands for an absent stage.
    struct expect {
        const std::vector<uint8_t>* file;
        size_t skip, key_at;
    };
    // BL30 loses 656 bytes more than BL33, 1824 against 1168, because its signature header is
    // dropped too. The other stages keep theirs in the package, so BL33 takes up 100 + 656 = 756
    // bytes and BL30 just its 5000.
    const expect stages[4] = {
        {&bl30, 1824, 88}, {&bl31, 1424, 344}, {nullptr, 0, 0}, {&bl33, 1168, 88}};
    uint64_t offset = 0x4000;
    for (size_t k = 0; k < 4; ++k) {
        size_t e = 0x20 + 40 * k, block = 0x188 + 0x468 * k;
        EXPECT_EQ(tvn_le32(fip, e), k_uuid_words[k]) << k;
        EXPECT_EQ(tvn_le64(fip, e + 16), offset) << k;
        const expect& s = stages[k];
        // An absent stage still records the current offset with size 0 and leaves the running
        // offset alone, so BL32 and BL33 both show 29040. Its load block holds default load
        // information and nothing from 0x28 on.
        if (s.file == nullptr) {
            EXPECT_EQ(tvn_le64(fip, e + 24), 0u);
            EXPECT_EQ(tvn_slice(fip, 0xC0 + 40 * k, 40), std::vector<uint8_t>(40, 0));
            EXPECT_EQ(tvn_le64(fip, block + 8), 0x5300000u);
            EXPECT_EQ(tvn_le32(fip, block + 0x24), 0x1400000u);
            EXPECT_EQ(tvn_slice(fip, block + 0x28, 0x468 - 0x28), std::vector<uint8_t>(0x440, 0));
            continue;
        }
        uint64_t size = s.file->size() - s.skip;
        EXPECT_EQ(tvn_le64(fip, e + 24), size) << k;
        // The second table points to the stage's load block, not to its payload, and does so only
        // for stages that are present.
        EXPECT_EQ(tvn_le64(fip, 0xC0 + 40 * k + 16), block) << k;
        EXPECT_EQ(tvn_le64(fip, 0xC0 + 40 * k + 24), 0x468u) << k;
        EXPECT_EQ(tvn_slice(pkg, 65536 + offset, size), tvn_slice(*s.file, s.skip, size)) << k;
        // The copied key data runs from 0x5C to the end of the block: 0x5C + 1036 = 0x468. The
        // 0x34 bytes in front of it hold the AES key fields, which stay zero without a user key.
        EXPECT_EQ(tvn_slice(fip, block + 0x5C, 1036), tvn_slice(*s.file, s.key_at, 1036)) << k;
        EXPECT_EQ(tvn_slice(fip, block + 0x28, 0x34), std::vector<uint8_t>(0x34, 0)) << k;
        offset += size;
    }
    EXPECT_EQ(pkg.size(), 65536 + offset);
    // BL31's load information comes from its stage header.
    EXPECT_EQ(tvn_slice(fip, 0x188 + 0x468 + 8, 32), tvn_slice(bl31, 16, 32));
    EXPECT_EQ(tvn_le64(fip, 0x188 + 8), 0x1100000u);
}

// Checks the USB part from both ends: the marker in BL2's first 16 bytes leads to a 128-byte
// header behind the last stage, and the data behind that must unpack to the input.
TEST(BootMake, UsbBl2IsCompressedBehindTheStages) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 10));
    std::vector<uint8_t> usb = tvn_pattern(30000, 11);
    std::fill(usb.begin() + 10000, usb.begin() + 20000, 0x5A); // something to compress
    tvn_write_bytes(dir.file("usb"), usb);
    tvn_write_bytes(dir.file("bl33"), tvn_fake_stage_file(333, false, 12));
    std::vector<uint8_t> pkg = run_bootmk3(dir, {"--bl2usb", "usb", "--bl33", "bl33"});
    // The USB part follows BL33 with no gap: 333 payload bytes plus the 656-byte signature header
    // it keeps, so 82909.
    const size_t header_at = 81920 + 333 + 656;
    // The marker overwrites the first 16 bytes of BL2 in the package: the mark, the header's
    // offset, the length up to the package end, and the mark again. BL2 from byte 16 on must be
    // untouched.
    EXPECT_EQ(0, memcmp(pkg.data(), "BL2U", 4));
    EXPECT_EQ(0, memcmp(pkg.data() + 12, "BL2U", 4));
    EXPECT_EQ(tvn_le32(pkg, 4), header_at);
    EXPECT_EQ(tvn_le32(pkg, 8), pkg.size() - header_at);
    EXPECT_EQ(tvn_slice(pkg, 16, 65536 - 16),
              tvn_slice(tvn_read_bytes(dir.file("bl2")), 16, 65520));

    std::vector<uint8_t> h = tvn_slice(pkg, header_at, 128);
    EXPECT_EQ(0, memcmp(h.data(), "LZ4C", 4));
    EXPECT_EQ(0, memcmp(h.data() + 92, "LZ4C", 4));
    EXPECT_EQ(tvn_le16(h, 6), 128u);
    EXPECT_EQ(tvn_le32(h, 8), 30000u);
    uint32_t packed = tvn_le32(h, 12);
    // The header records the exact packed size, while the data in the package is filled up to a
    // multiple of 16. A packed size of 1001, for example, would take up 1008 bytes.
    EXPECT_EQ(pkg.size() - header_at, 128 + (packed + 15) / 16 * 16);
    // Two digests: the one at 16 covers the unpacked input, the one at 96 the first 96 header
    // bytes. The second includes the first, so it has to be made last.
    EXPECT_EQ(tvn_slice(h, 16, 32), tvn_sha256(usb.data(), usb.size()));
    EXPECT_EQ(tvn_slice(h, 96, 32), tvn_sha256(h.data(), 96));
    std::vector<char> out(30000);
    // The exact packed size must be passed, not the padded one, since an LZ4 block has to end
    // where its last sequence ends; the filling would make decoding fail.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(pkg.data() + header_at + 128),
                                out.data(), static_cast<int>(packed), static_cast<int>(out.size()));
    ASSERT_EQ(n, 30000);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), usb);
    // The derived USB file is the given USB BL2, unpacked, and not the start of the package. The
    // other file still holds everything from 65536 on, the compressed part included.
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.pkg.usb.bl2")), usb);
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.pkg.usb.tpl")),
              tvn_slice(pkg, 65536, pkg.size() - 65536));

    // The digest of a USB BL2 whose size is no multiple of 16, too.
    std::vector<uint8_t> odd = tvn_pattern(1001, 16);
    tvn_write_bytes(dir.file("odd"), odd);
    pkg = run_bootmk3(dir, {"--bl2usb", "odd"});
    // With no stage the header sits right at 81920, so its digest is at 81920 + 16. It has to
    // cover the 1001 input bytes alone, without any filling.
    EXPECT_EQ(tvn_slice(pkg, 81920 + 16, 32), tvn_sha256(odd.data(), odd.size()));
    EXPECT_EQ(tvn_le32(pkg, 81920 + 8), 1001u);

    // One byte more than 64 KiB: no USB part, no marker.
    tvn_write_bytes(dir.file("big"), tvn_pattern(65537, 13));
    // The run still succeeds: a USB BL2 that is too large is left out, not refused. The derived
    // USB file then falls back to the package's own BL2.
    pkg = run_bootmk3(dir, {"--bl2usb", "big"});
    EXPECT_EQ(pkg.size(), 81920u);
    EXPECT_EQ(tvn_slice(pkg, 0, 16), tvn_slice(tvn_read_bytes(dir.file("bl2")), 0, 16));
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.pkg.usb.bl2")), tvn_slice(pkg, 0, 65536));
}

// Uses a shortened option, the form with an equals sign and --bootmk in one run, then compares the
// result with a --bootmk3 run spelled out in the usual way. The packages have to be equal byte for
// byte.
TEST(BootMake, OptionsTakePrefixesAndBootmkHandsOver) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 14));
    tvn_write_bytes(dir.file("bl33"), tvn_fake_stage_file(50, false, 15));
    tvn_run_result r = tvn_run({"--bootmk", "--bl2", "bl2", "--bl33=bl33", "--out", "p"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> p = tvn_read_bytes(dir.file("p"));
    EXPECT_EQ(p.size(), 81920u + 50 + 656);
    EXPECT_EQ(p, run_bootmk3(dir, {"--bl33", "bl33"}));
}

// Each case gives a name, the arguments, the failure code and any extra message. The names become
// part of the gtest names, so they must be unique and made of letters, digits and underscores.
// Some cases fix the order of checks: with both a bad blob and a missing output directory, 19687
// is expected and not 19832, so the output is checked before the blobs are read.
std::vector<tvn_refusal_case> refusal_cases() {
    return {
        {"no_bl2", {"--bootmk3", "--bl33", "bl33"}, 19648, ""},
        {"missing_value", {"--bootmk3", "--bl33", "bl33", "--bl2"}, -1, ""},
        {"bl2_missing", {"--bootmk3", "--bl2", "nosuch"}, 19648, ""},
        {"bl2_short", {"--bootmk3", "--bl2", "short"}, 1837, ""},
        {"bl2_directory", {"--bootmk3", "--bl2", "dir"}, 1829, ""},
        {"output_is_bl2", {"--bootmk3", "--bl2", "bl2", "--output", "bl2"}, 19687, ""},
        {"output_is_stage",
         {"--bootmk3", "--bl2", "bl2", "--bl33", "bl33", "--output", "bl33"},
         19687,
         ""},
        {"output_is_directory", {"--bootmk3", "--bl2", "bl2", "--output", "dir"}, 19687, ""},
        {"output_directory_missing",
         {"--bootmk3", "--bl2", "bl2", "--output", "nodir/p"},
         19687,
         ""},
        {"output_directory_missing_before_blob",
         {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "blob50", "--output", "nodir/p"},
         19687,
         ""},
        {"blob_short",
         {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "blob50"},
         19832,
         "tvn log : FW file blob50 magic error!\n"},
        {"blob_magic",
         {"--bootmk3", "--bl2", "bl2", "--ddrfw1", "nomagic"},
         19832,
         "tvn log : FW file nomagic magic error!\n"},
        {"blob_digest",
         {"--bootmk3", "--bl2", "bl2", "--ddrfw9", "baddigest"},
         19825,
         "tvn log : FW file baddigest checksum error!\n"},
        {"blob_unreadable", {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "dir"}, 19744, ""},
        {"stage_short", {"--bootmk3", "--bl2", "bl2", "--bl31", "stage100"}, 19850, ""},
        {"stage_raw", {"--bootmk3", "--bl2", "bl2", "--bl31", "raw5000"}, 19850, ""},
        {"bl30_without_signature_header",
         {"--bootmk3", "--bl2", "bl2", "--bl30", "bl30short"},
         19850,
         ""},
        {"stage_unreadable", {"--bootmk3", "--bl2", "bl2", "--bl32", "dir"}, 19850, ""},
        {"derived_is_directory", {"--bootmk3", "--bl2", "bl2", "--output", "pkg"}, 9427, ""},
        {"derived_is_input",
         {"--bootmk3", "--bl2", "bl2", "--bl33", "p2.usb.tpl", "--output", "p2"},
         9427,
         ""},
    };
}

// Holds no state. Each case builds its own directory in the test body, so the cases can run alone
// or in any order.
class BootMakeRefusal : public ::testing::TestWithParam<tvn_refusal_case> {};

// Sets up every file that the cases name, whichever case is running, so that a refusal comes from
// the one thing the case is about and not from a file that happens to be absent.
TEST_P(BootMakeRefusal, LeavesEverythingAsItWas) {
    const tvn_refusal_case& c = GetParam();
    // 0.10 has no DDR blob refusal: it leaves such a blob out and goes on.
    const std::string name = c.name;
    // The skip goes by case name, so a new case for a bad DDR blob has to be added here too, or it
    // will fail on 0.10.
    if (tvn_release_010 && (name == "blob_short" || name == "blob_magic" || name == "blob_digest"))
        GTEST_SKIP() << "0.10 leaves a bad DDR blob out of the package";
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 20));
    tvn_write_bytes(dir.file("short"), tvn_pattern(1000, 21));
    tvn_write_bytes(dir.file("bl33"), tvn_fake_stage_file(64, false, 22));
    // A valid stage with the same content as bl33. When it is given as BL33 with the output p2,
    // the only thing wrong is that the derived file p2.usb.tpl would overwrite an input.
    tvn_write_bytes(dir.file("p2.usb.tpl"), tvn_fake_stage_file(64, false, 22));
    tvn_write_bytes(dir.file("blob50"), tvn_pattern(50, 23));
    std::vector<uint8_t> nomagic = tvn_ddr_blob(tvn_pattern(100, 24));
    // Byte 33 lies in the blob's header, within the part checked as its magic. The payload and its
    // digest stay correct, so only the magic can be at fault.
    nomagic[33] = 'X';
    tvn_write_bytes(dir.file("nomagic"), nomagic);
    std::vector<uint8_t> bad = tvn_ddr_blob(tvn_pattern(100, 25));
    // Byte 120 is payload byte 24, behind the 96-byte header. One flipped bit leaves the magic
    // intact and makes the digest wrong.
    bad[120] ^= 1;
    tvn_write_bytes(dir.file("baddigest"), bad);
    tvn_write_bytes(dir.file("stage100"), tvn_pattern(100, 26));
    tvn_write_bytes(dir.file("raw5000"), tvn_pattern(5000, 27));
    // Long enough for a BL31, not for BL30's signature header.
    tvn_write_bytes(dir.file("bl30short"), tvn_slice(tvn_fake_stage_file(0, false, 28), 0, 1500));
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    // With the output pkg, this directory stands where the SD image should go. The file pkg
    // written below already exists, so the case also covers an old package that a failed run must
    // not replace.
    ASSERT_EQ(mkdir(dir.file("pkg.sd.bin").c_str(), 0755), 0);
    tvn_write_bytes(dir.file("pkg"), {1, 2, 3});
    tvn_expect_refusal(dir, c.args, c.status, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootMakeRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Checks the upgrade signature at the end of a package with python3: each
// key-length chunk raised to E mod N gives zeros, the digest of everything
// in front, the root key hash of the package's key matrix and its AES key.
const char* k_upgrade_script = R"(import sys, hashlib
pkg = open(sys.argv[1], 'rb').read()
key = open(sys.argv[2], 'rb').read()
w = int.from_bytes(key[544:548], 'little')
n = int.from_bytes(key[0:4 * w], 'little')
e = int.from_bytes(key[552:552 + 4 * int.from_bytes(key[552 + 544:552 + 548], 'little')], 'little')
L = 4 * w
block = b''.join(pow(int.from_bytes(pkg[-512 + i:-512 + i + L], 'big'), e, n).to_bytes(L, 'big')
                 for i in range(0, 512, L))
root = key[4680 + 1848:4680 + 2056]
root_hash = hashlib.sha256(b''.join(root[32 + 48 * i:64 + 48 * i] for i in range(4))).digest()
ok = (block[0:16] == bytes(16) and block[16:48] == hashlib.sha256(pkg[:-512]).digest()
      and block[48:80] == root_hash and block[80:112] == key[6944:6976])
print('ok' if ok else 'bad')
)";

// The parameter is the size of the user key in bits. It sets the length of the signature at the
// end of the FIP block: 256 bytes for 2048 bits, 128 for 1024.
class BootMakeKeyed : public ::testing::TestWithParam<uint32_t> {};

// Undoes the package step by step: decrypts the FIP block, verifies its signature with openssl,
// checks the key fields of each load block, and last checks the 512-byte upgrade signature with a
// separate script and with the program's own check.
TEST_P(BootMakeKeyed, SignsAndEncryptsTheFipBlockAndAddsTheUpgradeSignature) {
    const uint32_t user_bits = GetParam();
    const size_t sig_length = user_bits / 8;
    tvn_temp_dir dir;
    tvn_key_chain c = tvn_make_key_chain(dir, 2048, user_bits);
    std::vector<uint8_t> bl2 = tvn_pattern(65536, 30);
    tvn_write_bytes(dir.file("bl2"), bl2);
    std::vector<uint8_t> bl31 = tvn_fake_stage_file(4000, true, 31);
    std::vector<uint8_t> bl33 = tvn_fake_stage_file(8000, false, 33);
    tvn_write_bytes(dir.file("bl31"), bl31);
    tvn_write_bytes(dir.file("bl33"), bl33);
    tvn_write_bytes(dir.file("usb"), tvn_pattern(1000, 34));
    tvn_run_result r = tvn_run({"--bootmk3", "--bl2", "bl2", "--bl31", "bl31", "--bl33", "bl33",
                                "--userkey", "user.pkg", "--bl2usb", "usb"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> pkg = tvn_read_bytes(dir.file("bl2.encrypt"));
    // 81920 + 4656 + 8656 = 95232, a multiple of 16, which the upgrade signature needs. Changing
    // the stage sizes here must keep it so, or the command ends with 8063.
    const size_t body = 81920 + (4000 + 656) + (8000 + 656);
    ASSERT_EQ(pkg.size(), body + 512); // no USB part when keyed
    EXPECT_EQ(tvn_slice(pkg, 0, 65536), bl2);

    std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(c.package), 6944, 32);
    // The whole 16384-byte block is encrypted, signature included, so it has to be decrypted
    // before anything in it can be checked. It is a whole number of AES blocks with no padding
    // added, hence -nopad; without it openssl would look for padding at the end and fail.
    tvn_write_bytes(dir.file("fip.enc"), tvn_slice(pkg, 65536, 16384));
    ASSERT_EQ(tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                            " -iv 00000000000000000000000000000000 -in fip.enc -out fip.bin",
                        dir.path)
                  .status,
              0);
    std::vector<uint8_t> fip = tvn_read_bytes(dir.file("fip.bin"));
    ASSERT_EQ(fip.size(), 16384u);
    EXPECT_EQ(tvn_le32(fip, 0x10), 0xAA640001u);
    // The signature takes the place of the digest at the end of the block and covers everything
    // from 0x10 up to itself: 16112 bytes with a 2048-bit key, 16240 with a 1024-bit one.
    EXPECT_TRUE(tvn_openssl_verify(c.user_pub_pem, tvn_slice(fip, 16384 - sig_length, sig_length),
                                   tvn_slice(fip, 0x10, 16384 - sig_length - 0x10), dir.path));
    for (size_t k = 0; k < 4; ++k) {
        const size_t block = 0x188 + 0x468 * k;
        // Only BL31 and BL33 are given. Their load blocks carry the key size 256, the AES key and
        // a zero IV, while those of BL30 and BL32 keep all these fields zero.
        const bool present = k == 1 || k == 3;
        EXPECT_EQ(tvn_le32(fip, block + 0x28), present ? 256u : 0u) << k;
        EXPECT_EQ(tvn_slice(fip, block + 0x2C, 32), present ? aes : std::vector<uint8_t>(32, 0))
            << k;
        EXPECT_EQ(tvn_slice(fip, block + 0x4C, 16), std::vector<uint8_t>(16, 0)) << k;
    }
    EXPECT_EQ(tvn_le64(fip, 0x20 + 40 * 3 + 16), 0x4000u + 4000 + 656);
    // The stage is copied as it is in its file. Only the FIP block is encrypted by this command.
    EXPECT_EQ(tvn_slice(pkg, 81920, 4656), tvn_slice(bl31, 1424, 4656));

    tvn_write_text(dir.file("upg.py"), k_upgrade_script);
    EXPECT_EQ(tvn_shell("python3 upg.py bl2.encrypt user.pkg", dir.path).out, "ok\n");
    r = tvn_run(
        {"--upgsig", "--input", "bl2.encrypt", "--tvnuserkey", "user.pkg", "--option", "chk"},
        dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    // The derived files are made before the signature is added.
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.encrypt.usb.bl2")), bl2);
    // The file ends at body, without the 512 signature bytes, and holds the FIP block in its
    // encrypted form.
    EXPECT_EQ(tvn_read_bytes(dir.file("bl2.encrypt.usb.tpl")), tvn_slice(pkg, 65536, body - 65536));
    std::vector<uint8_t> sd = tvn_read_bytes(dir.file("bl2.encrypt.sd.bin"));
    ASSERT_EQ(sd.size(), 512 + body);
    EXPECT_EQ(tvn_slice(sd, 512, body), tvn_slice(pkg, 0, body));
}

INSTANTIATE_TEST_SUITE_P(Keys, BootMakeKeyed, ::testing::Values(2048u, 1024u));

// A huge file given as the user key is read only as far as a key form
// needs: its zero bytes give no key that signs, so the command fails with
// the FIP signature's code at once and within a memory limit far below the
// file's size, and writes nothing.
TEST(BootMakeKeyed, HugeUserKeyIsNotReadWhole) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 41));
    // ftruncate only sets the length, so the file takes up hardly any disk space and reads as
    // zeros.
    int fd = open(dir.file("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1500000000), 0);
    close(fd);
    // Taken after the inputs are made, so the comparison at the end shows just what the command
    // itself added or removed.
    std::vector<std::string> before = dir.list();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory does not fit under the limit.
    std::string limit;
#else
    // The limit is in KiB, about 1.02 GB of address space, so loading or mapping the whole 1.5 GB
    // file cannot succeed.
    std::string limit = "ulimit -v 1000000; ";
#endif
    auto start = std::chrono::steady_clock::now();
    tvn_run_result r = tvn_shell(limit + "exec " + std::string(TVN_PROGRAM) +
                                     " --bootmk3 --bl2 bl2 --userkey huge",
                                 dir.path);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    // A process can return only the low byte of its code, here 158. The full number is checked in
    // the printed line.
    EXPECT_EQ(r.status, 19870 & 0xFF);
    EXPECT_EQ(r.out, tvn_fail_line("bootmk3", 19870, TVN_PROGRAM));
    EXPECT_EQ(dir.list(), before);
}

// A plain private key file is enough to sign and encrypt the FIP block, so the output is still
// called bl2.encrypt. The package stays at 81920 bytes, though, with no 512-byte signature behind
// it.
TEST(BootMakeKeyed, PlainKeyFileSignsWithoutUpgradeSignature) {
    tvn_temp_dir dir;
    const tvn_fixture_key& key = tvn_fixture_rsa_key(2048, 0x10001, 1);
    tvn_copy_file(key.ned, dir.file("user.ned"));
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 40));
    tvn_run_result r = tvn_run({"--bootmk3", "--bl2", "bl2", "--userkey", "user.ned"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> pkg = tvn_read_bytes(dir.file("bl2.encrypt"));
    ASSERT_EQ(pkg.size(), 81920u);
    // In this key form the AES key is the 32 bytes that end at 4680; in the user key package of
    // the test above it is at 6944.
    std::vector<uint8_t> aes = tvn_slice(tvn_read_bytes(key.ned), 4680 - 32, 32);
    tvn_write_bytes(dir.file("fip.enc"), tvn_slice(pkg, 65536, 16384));
    ASSERT_EQ(tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(aes) +
                            " -iv 00000000000000000000000000000000 -in fip.enc -out fip.bin",
                        dir.path)
                  .status,
              0);
    std::vector<uint8_t> fip = tvn_read_bytes(dir.file("fip.bin"));
    EXPECT_TRUE(tvn_openssl_verify(key.pub_pem, tvn_slice(fip, 16384 - 256, 256),
                                   tvn_slice(fip, 0x10, 16384 - 256 - 0x10), dir.path));
}

// Both refusals come after the inputs have been accepted. The first comes latest of all: the
// derived files are made before the upgrade signature, so leaving the directory as it was means
// that none of them may remain.
std::vector<tvn_refusal_case> keyed_refusal_cases() {
    return {
        // The package is 81920 + 100 bytes: no upgrade signature over it.
        {"package_not_multiple_of_16",
         {"--bootmk3", "--bl2", "bl2", "--bl33", "bl33", "--userkey", "user.pkg"},
         8063,
         ""},
        {"public_key_cannot_sign",
         {"--bootmk3", "--bl2", "bl2", "--userkey", "user.nex"},
         19870,
         ""},
    };
}

class BootMakeKeyedRefusal : public ::testing::TestWithParam<tvn_refusal_case> {};

TEST_P(BootMakeKeyedRefusal, LeavesEverythingAsItWas) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 2048, 2048);
    // The public form of a fixture key: it can be read as a key but has no private part, so the
    // FIP signature fails with the same code as the all-zero key file.
    tvn_copy_file(tvn_fixture_rsa_key(2048, 0x10001, 1).nex, dir.file("user.nex"));
    tvn_write_bytes(dir.file("bl2"), tvn_pattern(65536, 41));
    // Cut to 1268 bytes, this leaves 1268 - 1168 = 100 bytes of stage in the package. 82020 is no
    // multiple of 16, which is the one thing wrong in that case.
    tvn_write_bytes(dir.file("bl33"), tvn_slice(tvn_fake_stage_file(0, false, 42), 0, 1268));
    tvn_expect_refusal(dir, GetParam().args, GetParam().status, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootMakeKeyedRefusal, ::testing::ValuesIn(keyed_refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
