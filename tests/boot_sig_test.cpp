// bootsig and bootsig3: an unkeyed package built by bootmk3 from the stage
// signers' outputs, re-signed, each part checked with openssl; encryption
// with --aeskey enable; the refusals, hostile FIP blocks among them.
#include "tests/boot_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// UUIDs as stored bytes; expect_signed_package looks for them at bytes 80 to 95 of the re-signed
// BL31 and BL33 data.
const std::vector<uint8_t> k_bl31_uuid = {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46,
                                          0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00};
const std::vector<uint8_t> k_bl33_uuid = {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b,
                                          0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4};
// Start of the FIP block in a package, right behind the 65536-byte BL2 area. Offsets inside FIP
// entries count from here, so a stage at 0x8000 sits at package byte 65536 + 0x8000 = 98304.
constexpr size_t k_fip = 65536;
const std::string k_zero_iv = "00000000000000000000000000000000";

// Runs the tool inside the temp directory, so the arguments can use bare file names. The ASSERT
// leaves only this helper: the test is marked failed, but its caller carries on with the next
// statement.
void run_ok(const std::vector<std::string>& args, const tvn_temp_dir& dir) {
    tvn_run_result r = tvn_run(args, dir.path);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
}

// AES-256-CBC decryption with a zero IV by openssl, as one run or (BL30)
// 2048 bytes at a time.
std::vector<uint8_t> decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                             const tvn_temp_dir& dir, bool chunked = false) {
    std::vector<uint8_t> out;
    // Each piece is a separate openssl run and so starts again from the zero IV. In chunked mode
    // 5120 bytes become runs of 2048, 2048 and 1024. Empty data skips the loop and returns an
    // empty vector.
    const size_t piece = chunked ? 2048 : data.size();
    for (size_t at = 0; at < data.size(); at += piece) {
        tvn_write_bytes(dir.file("dec.in"), tvn_slice(data, at, std::min(piece, data.size() - at)));
        tvn_run_result r = tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(key) +
                                         " -iv " + k_zero_iv + " -in dec.in -out dec.out",
                                     dir.path);
        // With -nopad openssl rejects a length that is not a multiple of 16, which shows up here.
        // EXPECT is needed because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> part = tvn_read_bytes(dir.file("dec.out"));
        out.insert(out.end(), part.begin(), part.end());
    }
    tvn_shell("rm -f dec.in dec.out", dir.path);
    return out;
}

// The unkeyed package: a BL2 area, BL30 through bl30sig and bl3sig3, BL31
// behind a stage prefix with load information, BL33, a DDR blob and a USB
// BL2, all unkeyed.
struct unkeyed_package {
    tvn_key_chain keys;
    // The stage vectors hold the bytes before any signing, and load31 the 32 load bytes without
    // the prefix layout, so that results can be compared with the plain originals. package is the
    // content of in.pkg.
    std::vector<uint8_t> bl30, bl31, bl33, ddr, usb, load31, package;
};

// Builds the 512-byte prefix for BL31 from 32 bytes of load information. The marker reads as
// 0x12348765 in little-endian; bytes not written below stay zero.
std::vector<uint8_t> stage_prefix(const std::vector<uint8_t>& load) {
    std::vector<uint8_t> p(512, 0);
    const uint8_t marker[4] = {0x65, 0x87, 0x34, 0x12};
    memcpy(p.data(), marker, 4);
    // u64 words 1, 2 at 8 and 16, word 4 at 24, word 3 at 32, word 5 at 40.
    memcpy(p.data() + 8, load.data(), 16);
    // The last three fields are not in source order: load bytes 24 to 27 go to 24, bytes 16 to 23
    // to 32, and bytes 28 to 31 to 40. The FIP block later holds the same 32 bytes in their plain
    // order, so a straight copy here would make the load31 comparisons fail.
    memcpy(p.data() + 24, load.data() + 24, 4);
    memcpy(p.data() + 32, load.data() + 16, 8);
    memcpy(p.data() + 40, load.data() + 28, 4);
    return p;
}

// Runs the real signers in dependency order and leaves in.pkg, the three .sig files and the key
// chain in the directory. Tests rely on those names, on user.pkg, and on in.pkg being equal to the
// returned package.
unkeyed_package make_unkeyed_package(const tvn_temp_dir& dir) {
    unkeyed_package u;
    u.keys = tvn_make_key_chain(dir, 2048, 2048);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(50000, 50));
    u.bl30 = tvn_pattern(3000, 51);
    u.bl31 = tvn_pattern(7000, 52);
    u.bl33 = tvn_pattern(9000, 53);
    u.usb = tvn_pattern(20000, 54);
    u.load31 = tvn_pattern(32, 55);
    std::vector<uint8_t> bl31_in = stage_prefix(u.load31);
    bl31_in.insert(bl31_in.end(), u.bl31.begin(), u.bl31.end());
    tvn_write_bytes(dir.file("bl30.bin"), u.bl30);
    tvn_write_bytes(dir.file("bl31.bin"), bl31_in);
    tvn_write_bytes(dir.file("bl33.bin"), u.bl33);
    tvn_write_bytes(dir.file("usb.bin"), u.usb);
    u.ddr = tvn_ddr_blob(tvn_pattern(5000, 56));
    tvn_write_bytes(dir.file("ddr.bin"), u.ddr);
    run_ok({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.area"}, dir);
    // BL30 passes two signers: the bl30sig image is itself the input of bl3sig3. BL31 and BL33 go
    // straight to bl3sig3.
    run_ok({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.img"}, dir);
    run_ok({"--bl3sig3", "--input", "bl30.img", "--type", "bl30", "--output", "bl30.sig"}, dir);
    run_ok({"--bl3sig3", "--input", "bl31.bin", "--type", "bl31", "--output", "bl31.sig"}, dir);
    run_ok({"--bl3sig3", "--input", "bl33.bin", "--type", "bl33", "--output", "bl33.sig"}, dir);
    run_ok({"--bootmk3", "--bl2", "bl2.area", "--bl30", "bl30.sig", "--bl31", "bl31.sig", "--bl33",
            "bl33.sig", "--ddrfw0", "ddr.bin", "--bl2usb", "usb.bin", "--output", "in.pkg"},
           dir);
    // Intermediates and the extra files bootmk3 writes next to in.pkg go away, so later directory
    // listings hold little beyond the inputs. The .sig files stay because the BootMake test reads
    // them.
    tvn_shell("rm -f bl2.bin bl30.bin bl31.bin bl33.bin usb.bin ddr.bin bl2.area bl30.img "
              "in.pkg.usb.bl2 in.pkg.usb.tpl in.pkg.sd.bin",
              dir.path);
    u.package = tvn_read_bytes(dir.file("in.pkg"));
    return u;
}

TEST(BootMake, TakesTheStageSignersOutputs) {
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    const std::vector<uint8_t>& p = u.package;
    std::vector<uint8_t> fip = tvn_slice(p, k_fip, 16384);
    std::vector<uint8_t> bl30 = tvn_read_bytes(dir.file("bl30.sig"));
    std::vector<uint8_t> bl31 = tvn_read_bytes(dir.file("bl31.sig"));
    // BL30 without its signature header, BL31 behind its stage header.
    EXPECT_EQ(tvn_le64(fip, 0x20 + 16), 0x8000u);
    // Entry 0 starts at 0x20 with 16 UUID bytes, then the offset at +16 and the size at +24.
    // Entries are 40 bytes, so BL31, entry 1, is at 0x48 and BL33, entry 3, at 0x98.
    EXPECT_EQ(tvn_le64(fip, 0x20 + 24), bl30.size() - 1824);
    EXPECT_EQ(tvn_slice(p, k_fip + 0x8000, bl30.size() - 1824),
              tvn_slice(bl30, 1824, bl30.size() - 1824));
    EXPECT_EQ(tvn_le64(fip, 0x48 + 16), 0x8000 + bl30.size() - 1824);
    EXPECT_EQ(tvn_le64(fip, 0x48 + 24), bl31.size() - 1424);
    EXPECT_EQ(tvn_slice(fip, 0x188 + 0x468 + 8, 32), u.load31);
    // Stage blocks start at 0x188 and are 0x468 bytes apart. The 1036 bytes copied from the stage
    // header fill the block to its end: 0x5C + 1036 = 0x468.
    EXPECT_EQ(tvn_slice(fip, 0x188 + 0x468 + 0x5C, 1036), tvn_slice(bl31, 344, 1036));
    // The package opens with this tag. The LZ4C cases below take the 32-bit word behind it as the
    // offset of the data they damage.
    EXPECT_EQ(0, memcmp(p.data(), "BL2U", 4));
}

// Checks a re-signed package against its input; `enabled` says the
// regions were encrypted with the package's AES key.
void expect_signed_package(const unkeyed_package& u, const std::vector<uint8_t>& s, bool enabled,
                           const tvn_temp_dir& dir) {
    // The key package supplies the expected values: 2248 bytes at 4696 that reappear in the BL2
    // and BL30 images, and directly behind them, at 4696 + 2248 = 6944, the AES key.
    const std::vector<uint8_t> pkg = tvn_read_bytes(u.keys.package);
    const std::vector<uint8_t> aes = tvn_slice(pkg, 6944, 32);
    const std::vector<uint8_t>& in = u.package;
    std::vector<uint8_t> in_fip = tvn_slice(in, k_fip, 16384);

    // Each region is decrypted on its own from a zero IV; joining two regions into one run would
    // garble the first block of the second.
    std::vector<uint8_t> area = tvn_slice(s, 0, 65536);
    if (enabled)
        area = decrypt(area, aes, dir);
    EXPECT_EQ(tvn_slice(area, 16, 2248), tvn_slice(pkg, 4696, 2248));
    // Signing may rewrite only the first 4096 bytes of the area; the remaining 61440 must match
    // the input.
    EXPECT_EQ(tvn_slice(area, 4096, 61440), tvn_slice(in, 4096, 61440));
    EXPECT_TRUE(tvn_openssl_verify(u.keys.user_pub_pem, tvn_slice(area, 2264 + 64, 256),
                                   tvn_image_signed_bytes(area, 2264), dir.path));

    std::vector<uint8_t> fip = tvn_slice(s, k_fip, 16384);
    if (enabled)
        fip = decrypt(fip, aes, dir);
    EXPECT_TRUE(tvn_openssl_verify(u.keys.user_pub_pem, tvn_slice(fip, 16384 - 256, 256),
                                   tvn_slice(fip, 0x10, 16384 - 256 - 0x10), dir.path));
    // The DDR table must survive re-signing unchanged, since the payloads it points to are
    // expected at their old place.
    EXPECT_EQ(tvn_slice(fip, 0x1790, 0x40 + 16), tvn_slice(in_fip, 0x1790, 0x40 + 16));
    for (size_t k = 0; k < 4; ++k) {
        const size_t block = 0x188 + 0x468 * k;
        const bool present = k != 2;
        // The value 256 is expected for each present stage even without region encryption, while
        // the key field holds the AES key only when the regions are encrypted. Index 2, BL32, is
        // absent and keeps zeros in both.
        EXPECT_EQ(tvn_le32(fip, block + 0x28), present ? 256u : 0u) << k;
        EXPECT_EQ(tvn_slice(fip, block + 0x2C, 32),
                  present && enabled ? aes : std::vector<uint8_t>(32, 0))
            << k;
    }
    EXPECT_EQ(tvn_slice(fip, 0x188 + 0x468 + 8, 32), u.load31);
    const size_t bl32 = 0x188 + 2 * 0x468 + 8;
    // An absent BL32 still carries load information: these five constants fill the same 32 bytes
    // that hold load31 in the BL31 block.
    EXPECT_EQ(tvn_le64(fip, bl32), 0x5300000u);
    EXPECT_EQ(tvn_le64(fip, bl32 + 8), 0x32000000u);
    EXPECT_EQ(tvn_le64(fip, bl32 + 16), 0x32320000u);
    EXPECT_EQ(tvn_le32(fip, bl32 + 24), 0x3200u);
    EXPECT_EQ(tvn_le32(fip, bl32 + 28), 0x100u);
    // A second row of 40-byte entries follows the first four, as 0x20 + 4 * 40 = 0xC0. The slot
    // with BL32's index must be empty.
    EXPECT_EQ(tvn_slice(fip, 0xC0 + 2 * 40, 40), std::vector<uint8_t>(40, 0));

    // The DDR payload, where it was.
    std::vector<uint8_t> ddr = tvn_slice(s, k_fip + 0x4000, 0x4000);
    if (enabled)
        ddr = decrypt(ddr, aes, dir);
    EXPECT_EQ(ddr, tvn_slice(in, k_fip + 0x4000, 0x4000));

    // BL31 and BL33: a signature header over the input's payload.
    const std::vector<uint8_t>* uuids[4] = {nullptr, &k_bl31_uuid, nullptr, &k_bl33_uuid};
    uint64_t end = 0;
    for (size_t k : {1, 3}) {
        const uint64_t at = tvn_le64(fip, 0x20 + 40 * k + 16),
                       size = tvn_le64(fip, 0x20 + 40 * k + 24);
        // Offsets are read separately from both packages because a stage may move when BL30
        // changes size; only the sizes must agree.
        const uint64_t in_at = tvn_le64(in_fip, 0x20 + 40 * k + 16);
        const uint64_t in_size = tvn_le64(in_fip, 0x20 + 40 * k + 24);
        // ASSERT, because the slices below use this size for both packages.
        ASSERT_EQ(size, in_size) << k;
        std::vector<uint8_t> data = tvn_slice(s, k_fip + at, size);
        if (enabled)
            data = decrypt(data, aes, dir);
        EXPECT_EQ(tvn_slice(data, 656, size - 656), tvn_slice(in, k_fip + in_at + 656, size - 656));
        EXPECT_EQ(tvn_slice(data, 80, 16), *uuids[k]) << k;
        // The signature at 400 covers bytes 16 to 399, which include this digest at 48 and the
        // UUID at 80. It therefore binds the payload from 656 on through its hash.
        EXPECT_EQ(tvn_slice(data, 48, 32), tvn_sha256(data.data() + 656, size - 656)) << k;
        EXPECT_TRUE(tvn_openssl_verify(u.keys.user_pub_pem, tvn_slice(data, 400, 256),
                                       tvn_slice(data, 16, 384), dir.path))
            << k;
        end = std::max(end, at + size);
    }

    // BL30: a bl30sig image of the input's BL30, encrypted 2048 bytes at a time.
    const uint64_t at30 = tvn_le64(fip, 0x20 + 16), size30 = tvn_le64(fip, 0x20 + 24);
    EXPECT_EQ(at30, 0x8000u);
    // BL30 is decrypted whatever `enabled` says: a keyed package gets it encrypted in both modes.
    std::vector<uint8_t> bl30 = decrypt(tvn_slice(s, k_fip + at30, size30), aes, dir, true);
    EXPECT_EQ(tvn_slice(bl30, 16, 2248), tvn_slice(pkg, 4696, 2248));
    EXPECT_EQ(tvn_slice(bl30, 4096, u.bl30.size()), u.bl30);
    EXPECT_TRUE(tvn_openssl_verify(u.keys.user_pub_pem, tvn_slice(bl30, 2264 + 64, 256),
                                   tvn_image_signed_bytes(bl30, 2264), dir.path));

    // No USB part: the stages end where the upgrade signature begins.
    EXPECT_EQ(s.size(), k_fip + end + 512);
}

TEST(BootSig, ResignsEveryPart) {
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    // Taken before the run, so the comparison below proves that exactly four files were added and
    // no temporary one was left. It has to come before expect_signed_package, whose helpers work
    // in the same directory.
    std::vector<std::string> before = dir.list();
    run_ok({"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "out"}, dir);
    std::vector<std::string> expected = before;
    for (const char* name : {"out", "out.sd.bin", "out.usb.bl2", "out.usb.tpl"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.list(), expected);
    EXPECT_EQ(tvn_read_bytes(dir.file("in.pkg")), u.package);
    std::vector<uint8_t> s = tvn_read_bytes(dir.file("out"));
    // 0.10 encrypts every region of a keyed package, asked or not.
    expect_signed_package(u, s, tvn_release_010, dir);
    // The USB BL2 file is the signed BL2 area exactly as it stands in the package, encrypted or
    // not.
    EXPECT_EQ(tvn_read_bytes(dir.file("out.usb.bl2")), tvn_slice(s, 0, 65536));
    EXPECT_EQ(tvn_run({"--upgsig", "--input", "out", "--tvnuserkey", "user.pkg", "--option", "chk"},
                      dir.path)
                  .status,
              0);

    // Any word but "enable" encrypts only BL30; bootsig hands over to bootsig3.
    run_ok({"--bootsig", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--aeskey", "Enable"},
           dir);
    expect_signed_package(u, tvn_read_bytes(dir.file("in.pkg.encrypt")), tvn_release_010, dir);
}

// Without --output the result goes to the input's name with .encrypt added. The lower-case word
// turns on encryption of every region in either release.
TEST(BootSig, EnableEncryptsEveryRegion) {
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    run_ok({"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--aeskey", "enable"},
           dir);
    expect_signed_package(u, tvn_read_bytes(dir.file("in.pkg.encrypt")), true, dir);
}

// A change of the input package that the re-signing must refuse.
struct hostile_case {
    const char* name;
    void (*change)(std::vector<uint8_t>& p);
    // The exit status the tool must return. The name doubles as the test name suffix, so it must
    // be unique and use only letters, digits and underscores.
    int code;
    const char* aeskey = nullptr;
};

// Stores v little-endian, lowest byte first: 100 becomes 0x64 and seven zeros. The caller must
// make sure that at + 8 lies within p.
void set64(std::vector<uint8_t>& p, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each case damages one spot of a good package. A BL31 size of 100 cannot hold the 656 bytes
// before the payload. The wrapping offset is 2^64 - 101, so adding any size above 100 gives a
// small sum that a plain end check would accept. A DDR size of 0x4008 leaves 8 bytes over after
// whole AES blocks and is refused only when encrypting, hence "enable" there.
const hostile_case k_hostile[] = {
    {"bl31_size_below_skip", [](std::vector<uint8_t>& p) { set64(p, k_fip + 0x48 + 24, 100); },
     11130},
    {"bl31_offset_past_end", [](std::vector<uint8_t>& p) { set64(p, k_fip + 0x48 + 16, p.size()); },
     11130},
    {"bl31_offset_wraps",
     [](std::vector<uint8_t>& p) { set64(p, k_fip + 0x48 + 16, ~uint64_t{0} - 100); }, 11130},
    {"ddr_count_ffff",
     [](std::vector<uint8_t>& p) {
         p[k_fip + 0x1794] = 0xFF;
         p[k_fip + 0x1795] = 0xFF;
     },
     11130},
    {"ddr_payload_in_fip", [](std::vector<uint8_t>& p) { p[k_fip + 0x17A8 + 1] = 0x20; }, 11130},
    {"ddr_size_not_aes_blocks", [](std::vector<uint8_t>& p) { p[k_fip + 0x17AC] = 0x08; }, 11130,
     "enable"},
    {"ddr_end_past_end", [](std::vector<uint8_t>& p) { p[k_fip + 0x17AC + 3] = 0x10; }, 11130},
    {"bl31_without_tvn",
     [](std::vector<uint8_t>& p) {
         // The offset is read from the entry because BL31's place depends on BL30's size. Only one
         // byte of the stage changes; its offset and size stay valid.
         uint64_t at = 0;
         for (size_t i = 0; i < 8; ++i)
             at |= static_cast<uint64_t>(p[k_fip + 0x48 + 16 + i]) << (8 * i);
         p[k_fip + at + 16] = 'X';
     },
     11130},
    {"bl30_without_tvn", [](std::vector<uint8_t>& p) { p[k_fip + 0x8000 + 17] = 'X'; }, 11130},
    {"lz4c_claims_huge_size",
     [](std::vector<uint8_t>& p) {
         // The offset comes from the package itself, so the case follows the LZ4C data wherever
         // bootmk3 puts it. The four bytes make a claimed size of 0xFFFFFF00, almost 4 GiB.
         uint32_t at = tvn_le32(p, 4);
         p[at + 8] = 0x00;
         p[at + 9] = 0xFF;
         p[at + 10] = 0xFF;
         p[at + 11] = 0xFF;
     },
     11378},
    {"lz4c_data_past_end",
     [](std::vector<uint8_t>& p) {
         uint32_t at = tvn_le32(p, 4);
         p[at + 13] = 0x7F;
     },
     11378},
    {"lz4c_header_cut",
     [](std::vector<uint8_t>& p) {
         // Cuts the package 100 bytes into the LZ4C part; the stages in front of it stay whole.
         uint32_t at = tvn_le32(p, 4);
         p.resize(at + 100);
     },
     11378},
};

class BootSigHostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(BootSigHostile, IsRefusedBeforeAnythingIsWritten) {
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    std::vector<uint8_t> p = u.package;
    // The change works on a copy, which then replaces in.pkg; the directory is otherwise that of a
    // successful run, so the refusal can only come from the change or the --aeskey argument.
    GetParam().change(p);
    tvn_write_bytes(dir.file("in.pkg"), p);
    std::vector<std::string> args = {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg"};
    if (GetParam().aeskey != nullptr)
        args.insert(args.end(), {"--aeskey", GetParam().aeskey});
    tvn_expect_refusal(dir, args, GetParam().code, "");
}

// The counterpart of ddr_size_not_aes_blocks: the same 0x4008 size is accepted when the DDR
// payload is not encrypted.
TEST(BootSig, UnencryptedDdrPayloadMayBeAnySize) {
    if (tvn_release_010)
        GTEST_SKIP() << "0.10 encrypts the DDR payloads of every keyed package";
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    std::vector<uint8_t> p = u.package;
    p[k_fip + 0x17AC] = 0x08; // 0x4008 bytes: the table ends at 0x8008
    tvn_write_bytes(dir.file("in.pkg"), p);
    run_ok({"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "out"}, dir);
    std::vector<uint8_t> s = tvn_read_bytes(dir.file("out"));
    EXPECT_EQ(tvn_slice(s, k_fip + 0x4000, 0x4008), tvn_slice(p, k_fip + 0x4000, 0x4008));
    // The payload ends at 0x4000 + 0x4008 = 0x8008, past BL30's usual place. The gap up to 0xC000
    // must be zeros, and BL30 must move there instead of overlapping the last 8 bytes.
    EXPECT_EQ(tvn_slice(s, k_fip + 0x8008, 0x4000 - 8), std::vector<uint8_t>(0x4000 - 8, 0));
    EXPECT_EQ(tvn_le64(s, k_fip + 0x20 + 16), 0xC000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootSigHostile, ::testing::ValuesIn(k_hostile),
                         [](const auto& info) { return std::string(info.param.name); });

// Cases refused because of their arguments, files or input size. The same mistake can have a
// different status under bootsig and bootsig3, as the two too_few cases show with 12064 and 11958.
// Where a message is given, it names the offending option.
std::vector<tvn_refusal_case> refusal_cases() {
    return {
        {"bootsig_no_package", {"--bootsig", "--input", "in.pkg", "--output", "o"}, 10514, ""},
        {"bootsig_missing_input",
         {"--bootsig", "--input", "x", "--tvnuserkey", "user.pkg"},
         12084,
         "tvn log: error! Illegal [input] x\n"},
        {"bootsig_too_few", {"--bootsig", "--input"}, 12064, ""},
        {"bootsig3_too_few", {"--bootsig3", "--input"}, 11958, ""},
        {"missing_value", {"--bootsig3", "--input", "in.pkg", "--tvnuserkey"}, -1, ""},
        {"bootsig3_package_too_few", {"--bootsig3", "--tvnuserkey", "user.pkg"}, 11978, ""},
        {"bootsig3_missing_rootkeymax",
         {"--bootsig3", "--input", "in.pkg", "--rootkeymax", "nosuch"},
         11978,
         "tvn log: error! Illegal [rootkeymax] nosuch\n"},
        {"bootsig3_no_input",
         {"--bootsig3", "--tvnuserkey", "user.pkg", "--output", "o"},
         12006,
         "tvn log: error! Please set input first!\n"},
        {"output_is_input",
         {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "in.pkg"},
         9990,
         ""},
        {"output_is_package",
         {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "user.pkg"},
         9990,
         ""},
        {"output_directory_missing",
         {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "nodir/o"},
         9990,
         ""},
        {"input_short",
         {"--bootsig3", "--input", "short.pkg", "--tvnuserkey", "user.pkg"},
         1837,
         ""},
        {"older_package_key",
         {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "aes.key"},
         10580,
         ""},
        {"derived_is_directory",
         {"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "o"},
         9427,
         ""},
    };
}

class BootSigRefusal : public ::testing::TestWithParam<tvn_refusal_case> {};

TEST_P(BootSigRefusal, LeavesEverythingAsItWas) {
    tvn_temp_dir dir;
    tvn_make_key_chain(dir, 2048, 2048);
    // 81920 is 65536 + 16384, a BL2 area plus a FIP block, and short.pkg is one byte less. The
    // content is only a pattern, so these cases cannot stand in for tests of the package's
    // structure.
    std::vector<uint8_t> pkg = tvn_pattern(81920, 60);
    tvn_write_bytes(dir.file("in.pkg"), pkg);
    tvn_write_bytes(dir.file("short.pkg"), tvn_slice(pkg, 0, 81919));
    // Occupies one of the names derived from --output o, for derived_is_directory. Other cases
    // that name o expect a different status, so they must fail before this directory matters.
    ASSERT_EQ(tvn_shell("mkdir o.usb.tpl", dir.path).status, 0);
    tvn_expect_refusal(dir, GetParam().args, GetParam().status, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootSigRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Places a BL301 entry in BL32's empty slot and checks that signing accepts the package but gives
// the entry no data of its own.
TEST(BootSig, Bl301IsSignedAndLeftOut) {
    tvn_temp_dir dir;
    unkeyed_package u = make_unkeyed_package(dir);
    std::vector<uint8_t> p = u.package;
    // Entry 2 (BL32, absent) made a BL301 entry over BL33's data.
    const uint8_t bl301[16] = {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef,
                               0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd};
    std::copy(bl301, bl301 + 16, p.begin() + k_fip + 0x70);
    // Copies offset and size, bytes 16 to 31 of entry 3, so the new entry points at real signed
    // stage data and is not refused for its range.
    std::copy(p.begin() + k_fip + 0x98 + 16, p.begin() + k_fip + 0x98 + 32,
              p.begin() + k_fip + 0x70 + 16);
    tvn_write_bytes(dir.file("in.pkg"), p);
    run_ok({"--bootsig3", "--input", "in.pkg", "--tvnuserkey", "user.pkg", "--output", "out"}, dir);
    std::vector<uint8_t> fip = tvn_slice(tvn_read_bytes(dir.file("out")), k_fip, 16384);
    if (tvn_release_010) // the FIP block of every keyed package is encrypted
        fip = decrypt(fip, tvn_slice(tvn_read_bytes(u.keys.package), 6944, 32), dir);
    // The first UUID word must no longer be the 0xAABBCCDD written above: the slot has been given
    // another identity.
    EXPECT_EQ(tvn_le32(fip, 0x70), 0x89E1D005u);
    // Left out means size zero, with the offset equal to BL33's new one: the entry takes no room,
    // and BL33 starts where it would have.
    EXPECT_EQ(tvn_le64(fip, 0x70 + 24), 0u);
    EXPECT_EQ(tvn_le64(fip, 0x70 + 16), tvn_le64(fip, 0x98 + 16));
}

} // namespace
