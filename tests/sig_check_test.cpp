// sigchk's checks in memory: the key chain of BL2 areas made by keysig3,
// keybnd3 and bl2sig3, and FIP blocks, stages and packages laid out here,
// each check reached by one changed byte or field.
#include "tests/key_fixtures.h"
#include "tests/sig_check_util.h"

#include "tool/common/bytes.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/sig_check.h"
#include "tool/stages/control_block.h"
#include "tool/stages/signed_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

constexpr size_t k_area = 65536;
constexpr size_t k_fip = 65536;
constexpr size_t k_kmx = 16;   // key matrix image in the area
constexpr size_t k_bl2 = 2264; // BL2 image in the area
constexpr uint32_t k_good_entry = 0xFF0;

std::vector<uint8_t> bl2_input() {
    return tvn_pattern(61440, 21);
}

// Keys and BL2 areas made once by the existing writers.
struct chain_fixture {
    tvn_temp_dir dir;
    tvn_key_chain keys;
    tvn_test_signer root, user, outside;
    std::vector<uint8_t> area, unkeyed, outside_bl2, aes;

    chain_fixture() : keys(tvn_make_key_chain(dir, 2048, 2048)) {
        root = tvn_signer_of(keys.root);
        user = tvn_signer_of(keys.user);
        tvn_copy_file(tvn_fixture_rsa_key(2048, 0x10001, 2).ned, dir.file("outside.ned"));
        outside = tvn_signer_of(dir.file("outside.ned"));
        tvn_write_bytes(dir.file("bl2.bin"), bl2_input());
        run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output", "area"});
        run({"--bl2sig3", "--input", "bl2.bin", "--output", "unkeyed"});
        run({"--bl2sig3", "--input", "bl2.bin", "--userkey", "outside.ned", "--keymax",
             "keymax.bin", "--output", "outside"});
        area = tvn_read_bytes(dir.file("area"));
        unkeyed = tvn_read_bytes(dir.file("unkeyed"));
        outside_bl2 = tvn_read_bytes(dir.file("outside"));
        aes = tvn_read_bytes(keys.aes);
    }
    void run(const std::vector<std::string>& args) {
        tvn_run_result r = tvn_run(args, dir.path);
        if (r.status != 0)
            throw std::runtime_error(args[0] + " failed: " + r.out);
    }
};

const chain_fixture& fx() {
    static chain_fixture* f = new chain_fixture();
    return *f;
}

struct chain_result {
    int rc;
    uint32_t entry;
    std::string out;
};

chain_result chain(const std::vector<uint8_t>& area, size_t size = k_area - k_kmx) {
    chain_result r{0, 1, ""};
    r.out = tvn_stdout_of(
        [&] { r.rc = tvn_sig_check_buffer_fix_x(area.data() + k_kmx, size, nullptr, &r.entry); });
    return r;
}

// --- the chain -----------------------------------------------------------

TEST(SigChain, KeyedAreasOfEveryKeySize) {
    struct {
        uint32_t root_bits, user_bits;
    } cases[] = {{1024, 4096}, {2048, 2048}, {4096, 1024}};
    for (const auto& c : cases) {
        tvn_temp_dir dir;
        tvn_make_key_chain(dir, c.root_bits, c.user_bits);
        tvn_write_bytes(dir.file("bl2.bin"), bl2_input());
        ASSERT_EQ(tvn_run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg",
                           "--output", "area"},
                          dir.path)
                      .status,
                  0);
        chain_result r = chain(tvn_read_bytes(dir.file("area")));
        EXPECT_EQ(r.rc, 0) << c.root_bits << "/" << c.user_bits;
        EXPECT_EQ(r.entry, k_good_entry);
        EXPECT_EQ(r.out, "");
    }
}

// The header tests, in their order, on either image of the chain.
TEST(SigChain, HeaderTests) {
    struct {
        const char* name;
        size_t at;
        uint32_t value;
        bool word;
        int code;
    } cases[] = {
        {"magic", 0, 'X', false, 13850},           {"byte 10", 10, 2, false, 13868},
        {"byte 11", 11, 0, false, 13872},          {"header size", 8, 63, false, 13875},
        {"signature offset", 20, 65, true, 13880}, {"signature type 4", 16, 4, true, 13886},
        {"area size 100", 24, 100, true, 13886},
    };
    for (const auto& c : cases) {
        for (size_t image : {k_kmx, k_bl2}) {
            std::vector<uint8_t> area = fx().area;
            if (c.word)
                tvn_put32(area, image + c.at, c.value);
            else
                area[image + c.at] = static_cast<uint8_t>(c.value);
            chain_result r = chain(area);
            EXPECT_EQ(r.rc, c.code) << c.name << " at " << image;
            EXPECT_EQ(r.entry, image == k_kmx ? 1u : 2248u) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
}

// One flipped byte of what a signature covers, or of the signature.
TEST(SigChain, FlippedBytes) {
    struct {
        const char* name;
        size_t at;
        uint32_t entry;
    } cases[] = {
        {"root key matrix entry", 1848 + 16 + 20, 1},
        {"user key matrix entry", 2056 + 16 + 20, 1},
        {"key matrix signature", 80, 1},
        {"key matrix image key", 680, 1},
        {"BL2 payload", 4096 + 100, 2248},
        {"BL2 signature", 2330, 2248},
        {"BL2 key record", 2850, 2248},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> area = fx().area;
        area[c.at] ^= 0x01;
        chain_result r = chain(area);
        EXPECT_EQ(r.rc, tvn_sigchk_sig_failed) << c.name;
        EXPECT_EQ(r.entry, c.entry) << c.name;
        EXPECT_EQ(r.out, "tvn log : sig check failed...\n") << c.name;
    }
}

// A digest proves nothing: a digest-only image never passes, and a wrong
// digest gives the difference of the first differing bytes.
TEST(SigChain, DigestOnlyImages) {
    chain_result r = chain(fx().unkeyed);
    EXPECT_EQ(r.rc, tvn_sigchk_sig_failed);
    EXPECT_EQ(r.out, tvn_release_text(
                         "tvn log : normal check Ln = 13931\ntvn log : sig check failed...\n"));
    EXPECT_EQ(r.entry, 1u);

    std::vector<uint8_t> area = fx().unkeyed;
    area[30000] ^= 0x40;
    std::vector<uint8_t> digest = tvn_sha(tvn_image_signed_bytes(area, k_kmx));
    size_t i = 0;
    while (digest[i] == area[k_kmx + 64 + i])
        ++i;
    r = chain(area);
    EXPECT_EQ(r.rc, static_cast<int>(digest[i]) - static_cast<int>(area[k_kmx + 64 + i]));
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out, tvn_release_text("tvn log : normal check Ln = 13931\n"));

    // A digest-only BL2 behind a genuine key matrix image.
    area = fx().area;
    std::vector<uint8_t> unkeyed_bl2(fx().unkeyed.begin() + k_kmx, fx().unkeyed.end());
    std::copy(unkeyed_bl2.begin(), unkeyed_bl2.begin() + (k_area - k_bl2), area.begin() + k_bl2);
    tvn_put32(area, k_bl2 + 4, k_area - k_bl2);
    tvn_put32(area, k_bl2 + 44, k_area - k_bl2 - 96);
    std::vector<uint8_t> d = tvn_sha(tvn_image_signed_bytes(area, k_bl2));
    std::copy(d.begin(), d.end(), area.begin() + k_bl2 + 64);
    r = chain(area);
    EXPECT_EQ(r.rc, tvn_sigchk_sig_failed);
    EXPECT_EQ(r.entry, 2248u);
}

// Keys outside the chain.
TEST(SigChain, OutsideKeys) {
    const chain_fixture& f = fx();
    // BL2 signed by a key that the user key matrix does not list.
    chain_result r = chain(f.outside_bl2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.entry, 2248u);
    EXPECT_EQ(r.out, "");

    // The key matrix signed by a key that the root key matrix does not list.
    std::vector<uint8_t> area = f.area;
    std::copy(f.outside.verifier_key.begin(), f.outside.verifier_key.end(), area.begin() + 680);
    tvn_resign_image(area, k_kmx, f.outside);
    r = chain(area);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.entry, 1u);
    std::vector<uint8_t> hash = tvn_sha(f.outside.verifier_key);
    EXPECT_EQ(r.out, "tvn log: PUK is not a valid root key!\ntvn log : keymax...\n" +
                         tvn_dump_text(area.data() + 1848, 208) + "tvn log : PUK...\n" +
                         tvn_dump_text(hash.data(), 32) + "tvn log : \n");
}

// An outside key signs BL2 behind a digest-only key matrix image that
// carries the genuine matrices...
std::vector<uint8_t> digest_only_forgery() {
    std::vector<uint8_t> area = fx().outside_bl2;
    tvn_put32(area, k_kmx + 16, 0);
    tvn_put32(area, k_kmx + 28, 96);
    tvn_put32(area, k_kmx + 44, 2248 - 96);
    std::fill(area.begin() + k_kmx + 64, area.begin() + k_kmx + 576, 0);
    std::vector<uint8_t> d = tvn_sha(tvn_image_signed_bytes(area, k_kmx));
    std::copy(d.begin(), d.end(), area.begin() + k_kmx + 64);
    return area;
}

// ... or behind its own matrices, which the key matrix image (signed by the
// outside key) holds at payload offset 2248, the genuine ones left at 1848.
std::vector<uint8_t> own_matrices_forgery() {
    const chain_fixture& f = fx();
    std::vector<uint8_t> own(208 * 2, 0);
    for (size_t half = 0; half < 2; ++half) {
        uint8_t* m = own.data() + 208 * half;
        std::copy(f.area.begin() + 1848, f.area.begin() + 1848 + 208, m);
        std::vector<uint8_t> h = tvn_sha(f.outside.verifier_key);
        for (size_t e = 0; e < 4; ++e)
            std::copy(h.begin(), h.end(), m + 16 + 48 * e + 16);
    }
    std::vector<uint8_t> area(f.area.begin(), f.area.begin() + k_bl2);
    area.insert(area.end(), own.begin(), own.end());
    std::copy(f.outside.verifier_key.begin(), f.outside.verifier_key.end(), area.begin() + 680);
    tvn_put32(area, k_kmx + 4, 2248 + 416);
    tvn_put32(area, k_kmx + 44, 2248 + 416 - tvn_le32(area, k_kmx + 28));
    tvn_put32(area, k_kmx + 52, 2248);
    tvn_resign_image(area, k_kmx, f.outside);
    std::vector<uint8_t> bl2(f.outside_bl2.begin() + k_bl2, f.outside_bl2.end() - 416);
    tvn_put32(bl2, 4, static_cast<uint32_t>(bl2.size()));
    tvn_put32(bl2, 44, static_cast<uint32_t>(bl2.size() - tvn_le32(bl2, 28)));
    tvn_put32(bl2, 56, static_cast<uint32_t>(bl2.size() - 1832));
    tvn_resign_image(bl2, 0, f.outside);
    area.insert(area.end(), bl2.begin(), bl2.end());
    return area;
}

// The chain must follow neither.
TEST(SigChain, ForgedKeyMatrixImages) {
    chain_result r = chain(digest_only_forgery());
    EXPECT_EQ(r.rc, tvn_sigchk_sig_failed);
    EXPECT_EQ(r.entry, 1u);
    EXPECT_EQ(r.out, tvn_release_text(
                         "tvn log : normal check Ln = 13931\ntvn log : sig check failed...\n"));

    std::vector<uint8_t> area = own_matrices_forgery();
    ASSERT_EQ(area.size(), k_area);
    r = chain(area);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.entry, 1u);
    EXPECT_EQ(r.out, "tvn log: check keymax of root key fail!\n");
}

// The same forgeries as whole packages whose FIP block the outside key
// signs: the root key hash matches, the chain does not.
TEST(SigRoadV3, ForgedChainsFail) {
    const chain_fixture& f = fx();
    std::vector<uint8_t> pattern = tvn_v3_pattern(tvn_area_root_hash(f.area), f.aes);
    struct {
        std::vector<uint8_t> area;
        int code;
    } cases[] = {{digest_only_forgery(), 14005}, {own_matrices_forgery(), -1}};
    for (const auto& c : cases) {
        std::vector<uint8_t> package = tvn_v3_package(c.area, {}, f.outside);
        std::string out = tvn_stdout_of([&] {
            EXPECT_EQ(tvn_secure_boot_buffers(true, pattern.data(), pattern.size(), package.data(),
                                              package.size()),
                      c.code);
        });
        EXPECT_NE(out.find(tvn_release_text("tvn log : BL2 check=" + std::to_string(c.code) +
                                            " entry=0x1\n")),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("FIP HDR"), std::string::npos) << out;
    }
}

// The top image must be the signed key matrix image as the signers write
// it; a root key matrix with a refused header fails the same way.
TEST(SigChain, KeyMatrixImageLayout) {
    const chain_fixture& f = fx();
    struct {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"payload offset", k_kmx + 52, 1831},
        {"payload size", k_kmx + 56, 208},
        {"hashed size short of the end", k_kmx + 44, 2248 - 320 - 16},
        {"root key matrix magic", 1848, 0x584D4B41},
        {"root key matrix entry count", 1848 + 12, 3},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> area = f.area;
        tvn_put32(area, c.at, c.value);
        tvn_resign_image(area, k_kmx, f.root);
        chain_result r = chain(area);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.entry, 1u) << c.name;
        EXPECT_EQ(r.out, "tvn log: check keymax of root key fail!\n") << c.name;
    }
    // A total one byte longer, hashed to its end: the chain would look for
    // BL2 a byte too far on.
    std::vector<uint8_t> area = f.area;
    tvn_put32(area, k_kmx + 4, 2249);
    tvn_put32(area, k_kmx + 44, tvn_le32(area, k_kmx + 44) + 1);
    tvn_resign_image(area, k_kmx, f.root);
    chain_result longer = chain(area);
    EXPECT_EQ(longer.rc, -1);
    EXPECT_EQ(longer.entry, 1u);
    EXPECT_EQ(longer.out, "tvn log: check keymax of root key fail!\n");

    // A user key matrix that claims five entries lists no key.
    area = f.area;
    area[2056 + 12] = 5;
    tvn_resign_image(area, k_kmx, f.root);
    chain_result r = chain(area);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.entry, 2248u);
}

// Fields that point outside the bytes present fail cleanly.
TEST(SigChain, HostileFields) {
    struct {
        const char* name;
        size_t at;
        uint32_t value;
        int code;
    } cases[] = {
        {"total 0xFFFFFF00", k_kmx + 4, 0xFFFFFF00, tvn_sigchk_image_bounds},
        {"total 63", k_kmx + 4, 63, tvn_sigchk_image_bounds},
        {"hash start", k_kmx + 28, 0xFFFFFFF0, tvn_sigchk_hash_bounds},
        {"hashed size", k_kmx + 44, 0xFFFFFFFF, tvn_sigchk_hash_bounds},
        {"hashed past the image", k_kmx + 44, 2248 - 320 + 1, tvn_sigchk_hash_bounds},
        {"key record offset", k_kmx + 36, 0xFFFFFF00, tvn_sigchk_key_bounds},
        {"key record at the end", k_kmx + 36, 2248 - 47, tvn_sigchk_key_bounds},
        {"key data offset", 592 + 24, 0x040CFFFF, tvn_sigchk_key_bounds},
        {"key word count 0", 680 + 1032, 0, tvn_sigchk_sig_failed},
        {"key word count huge", 680 + 1032, 0xFFFFFFFF, tvn_sigchk_sig_failed},
        {"BL2 total past the area", k_bl2 + 4, 63273, tvn_sigchk_image_bounds},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> area = fx().area;
        tvn_put32(area, c.at, c.value);
        chain_result r = chain(area);
        EXPECT_EQ(r.rc, c.code) << c.name;
    }
    std::vector<uint8_t> area = fx().area;
    EXPECT_EQ(chain(area, 63).rc, tvn_sigchk_image_bounds);
    EXPECT_EQ(chain(area, 2247).rc, tvn_sigchk_image_bounds);
    // A digest-only image too short for its digest.
    area = fx().unkeyed;
    tvn_put32(area, k_kmx + 4, 80);
    tvn_put32(area, k_kmx + 28, 64);
    tvn_put32(area, k_kmx + 44, 16);
    EXPECT_EQ(chain(area).rc, tvn_sigchk_sig_bounds);
}

// --- the current road's checks -------------------------------------------

tvn_v3_stage bl3x(const std::vector<uint8_t>& payload, uint32_t uuid = tvn_uuid_bl31_word) {
    tvn_v3_stage s;
    s.uuid = uuid;
    s.data = tvn_bl3x_stage(payload, fx().user);
    s.verifier_key = fx().user.verifier_key;
    return s;
}

tvn_v3_stage bl30_stage(bool encrypted) {
    tvn_v3_stage s;
    s.uuid = tvn_uuid_bl30_word;
    s.data = fx().area; // a BL30 signer's file has the BL2 area's layout
    s.data.resize(s.data.size() + 368, 0);
    if (encrypted)
        tvn_m3_encrypt(s.data.data(), s.data.size(), fx().aes);
    return s;
}

std::vector<uint8_t> material_of(const std::vector<uint8_t>& key) {
    std::vector<uint8_t> m(key);
    m.resize(48, 0);
    return m;
}

struct road_result {
    int rc;
    std::string out;
};

road_result road_v3(std::vector<uint8_t>& package, const std::vector<uint8_t>& pattern) {
    road_result r{0, ""};
    r.out = tvn_stdout_of([&] {
        r.rc = tvn_secure_boot_buffers(true, pattern.data(), pattern.size(), package.data(),
                                       package.size());
    });
    return r;
}

std::vector<uint8_t> good_pattern() {
    return tvn_v3_pattern(tvn_area_root_hash(fx().area), fx().aes);
}

std::vector<tvn_v3_stage> four_stages() {
    return {bl30_stage(true), bl3x(tvn_pattern(5000, 31), tvn_uuid_bl31_word),
            bl3x(tvn_pattern(7000, 32), tvn_uuid_bl32_word),
            bl3x(tvn_pattern(100000, 33), tvn_uuid_bl33_word)};
}

const char* k_pass_out = "tvn log : BL2 check=0 entry=0xff0\n"
                         "\nFIP HDR tvn log : R-2048 check pass!\n"
                         "BL30 tvn log : R-2048 check pass!\n"
                         "BL31 tvn log : R-2048 check pass!\n"
                         "BL32 tvn log : R-2048 check pass!\n"
                         "BL33 tvn log : R-2048 check pass!\n";

TEST(SigRoadV3, PlainAndEncryptedPackagesPass) {
    std::vector<tvn_v3_stage> stages = four_stages();
    std::vector<uint8_t> plain = tvn_v3_package(fx().area, stages, fx().user);
    std::vector<uint8_t> package = plain;
    road_result r = road_v3(package, good_pattern());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, k_pass_out);

    // Everything encrypted: area and FIP block under the pattern's key,
    // BL31 to BL33 under their info blocks' keys and IVs.
    for (size_t i = 1; i < 4; ++i) {
        stages[i].aes_material = material_of(fx().aes);
        for (size_t k = 32; k < 48; ++k)
            stages[i].aes_material[k] = static_cast<uint8_t>(i * 16 + k);
        tvn_cbc_encrypt(stages[i].data.data(), stages[i].data.size(), stages[i].aes_material);
    }
    package = tvn_v3_package(fx().area, stages, fx().user);
    tvn_cbc_encrypt(package.data(), k_area, material_of(fx().aes));
    tvn_cbc_encrypt(package.data() + k_fip, 16384, material_of(fx().aes));
    r = road_v3(package, good_pattern());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, k_pass_out);
}

// Each failure of the road and of a stage, by one changed byte: the first
// failing stage's code is the result, and every stage is checked.
TEST(SigRoadV3, Failures) {
    std::vector<uint8_t> base = tvn_v3_package(fx().area, four_stages(), fx().user);
    size_t bl30 = k_fip + 16384;
    size_t bl31 = bl30 + tvn_le64(base, k_fip + 32 + 24);
    size_t bl32 = bl31 + tvn_le64(base, k_fip + 72 + 24);
    size_t bl33 = bl32 + tvn_le64(base, k_fip + 112 + 24);
    struct {
        const char* name;
        std::vector<size_t> flips;
        int code;
        const char* verdicts; // FIP and the four stages, '+' pass, '-' fail
    } cases[] = {
        {"FIP block", {k_fip + 5000}, 14316, "-"},
        {"BL30 payload", {bl30 + 30000}, 14005, "+-+++"},
        {"BL31 payload", {bl31 + 700}, 14333, "++-++"},
        {"BL32 header", {bl32 + 100}, 14316, "+++-+"},
        {"BL33 signature", {bl33 + 600}, 14316, "++++-"},
        {"BL31 and BL33", {bl31 + 700, bl33 + 100}, 14333, "++-+-"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> package = base;
        for (size_t at : c.flips)
            package[at] ^= 0x10;
        road_result r = road_v3(package, good_pattern());
        EXPECT_EQ(r.rc, c.code) << c.name;
        std::string verdicts;
        for (size_t at = r.out.find("check "); at != std::string::npos;
             at = r.out.find("check ", at + 1)) {
            if (r.out.compare(at, 11, "check pass!") == 0)
                verdicts += '+';
            else if (r.out.compare(at, 11, "check fail!") == 0)
                verdicts += '-';
        }
        EXPECT_EQ(verdicts, c.verdicts) << c.name << "\n" << r.out;
    }
}

TEST(SigRoadV3, PatternAndPackageRefusals) {
    std::vector<uint8_t> base = tvn_v3_package(fx().area, four_stages(), fx().user);
    std::vector<uint8_t> package = base;
    std::vector<uint8_t> other = tvn_v3_pattern(tvn_pattern(32, 1), fx().aes);
    road_result r = road_v3(package, other);
    EXPECT_EQ(r.rc, 20836);
    EXPECT_EQ(r.out, "");

    // A root key matrix entry: the hash no longer matches.
    package = base;
    package[1848 + 16 + 20] ^= 1;
    EXPECT_EQ(road_v3(package, good_pattern()).rc, 20836);

    package.assign(base.begin(), base.begin() + 70000);
    EXPECT_EQ(road_v3(package, good_pattern()).rc, 20772);
    package = base;
    std::vector<uint8_t> short_pattern = good_pattern();
    short_pattern.pop_back();
    EXPECT_EQ(road_v3(package, short_pattern).rc, 20772);

    // A chain failure ends the road after the BL2 check line.
    package = base;
    package[5000] ^= 1;
    r = road_v3(package, good_pattern());
    EXPECT_EQ(r.rc, 14005);
    EXPECT_EQ(r.out, tvn_release_text(
                         "tvn log : sig check failed...\ntvn log : BL2 check=14005 entry=0x8c8\n"));
}

// FIP entries and stage fields that point outside the package: clean
// failures, the other stages still checked.
TEST(SigRoadV3, HostileStages) {
    std::vector<uint8_t> base = tvn_v3_package(fx().area, four_stages(), fx().user);
    size_t entry1 = k_fip + 32 + 40;
    size_t bl31 = k_fip + 16384 + tvn_le64(base, k_fip + 32 + 24);
    struct {
        const char* name;
        size_t at;
        uint64_t value;
        bool resign_stage;
        int code;
    } cases[] = {
        {"entry offset 2^63", entry1 + 16, uint64_t{1} << 63, false, 14340},
        {"entry size 2^40", entry1 + 24, uint64_t{1} << 40, false, 14340},
        {"entry size 2^32", entry1 + 24, uint64_t{1} << 32, false, 14340},
        {"entry size 100", entry1 + 24, 100, false, 14342},
        {"stage key word count 0", k_fip + 392 + 1128 + 92 + 1032, 0, false, 14316},
        {"payload length 2^40", bl31 + 32, uint64_t{1} << 40, true, 14342},
        {"payload offset not 656, odd size", entry1 + 24, 0, false, 14344},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> package = base;
        if (c.value == 0 && c.code == 14344) {
            // Not plain, and a length that is no multiple of 16.
            tvn_put64(package, bl31 + 40, 657);
            tvn_put64(package, entry1 + 24, tvn_le64(base, entry1 + 24) - 1);
        } else if (c.at == k_fip + 392 + 1128 + 92 + 1032) {
            tvn_put32(package, c.at, 0);
        } else {
            tvn_put64(package, c.at, c.value);
        }
        if (c.resign_stage) {
            tvn_resign_bl3x(package, bl31, fx().user);
        }
        tvn_resign_fip(package, fx().user);
        road_result r = road_v3(package, good_pattern());
        EXPECT_EQ(r.rc, c.code) << c.name;
        EXPECT_NE(r.out.find("BL31 tvn log : R-"), std::string::npos) << c.name;
        EXPECT_NE(r.out.find("BL33 tvn log : R-2048 check pass!"), std::string::npos)
            << c.name << "\n"
            << r.out;
    }
}

TEST(SigCheckV3, IndexAndBl30) {
    std::vector<uint8_t> package = tvn_v3_package(fx().area, four_stages(), fx().user);
    tvn_sig_road road;
    road.bl2 = package.data();
    road.fip_hdr_v3 = package.data() + k_fip;
    road.size = package.size();
    std::vector<uint8_t> material = material_of(fx().aes);
    std::vector<uint8_t> hash = tvn_area_root_hash(fx().area);
    road.aes_key = material.data();
    road.root_hash = hash.data();
    for (int index : {-2, 4, 100}) {
        int rc = 0;
        std::string out =
            tvn_stdout_of([&] { rc = tvn_sig_check_buffer_v3(road, package.data(), 16, index); });
        EXPECT_EQ(rc, tvn_sigchk_v3_bad_index) << index;
        EXPECT_EQ(out, "tvn log : R-2048 check fail!\n");
    }
    // BL30 under another root key hash, and plain.
    std::vector<uint8_t> stage = bl30_stage(false).data;
    std::vector<uint8_t> other(32, 7);
    road.root_hash = other.data();
    int rc = 0;
    tvn_stdout_of([&] { rc = tvn_sig_check_buffer_v3(road, stage.data(), stage.size(), 0); });
    EXPECT_EQ(rc, 20836);
    road.root_hash = hash.data();
    tvn_stdout_of([&] { rc = tvn_sig_check_buffer_v3(road, stage.data(), stage.size(), 0); });
    EXPECT_EQ(rc, 0);
    // A BL30 that is no multiple of 16 and not plain.
    stage[16] ^= 1;
    tvn_stdout_of([&] { rc = tvn_sig_check_buffer_v3(road, stage.data(), stage.size() - 1, 0); });
    EXPECT_EQ(rc, tvn_sigchk_v3_cbc_length);
    tvn_stdout_of([&] { rc = tvn_sig_check_buffer_v3(road, stage.data(), 40, 0); });
    EXPECT_EQ(rc, tvn_sigchk_image_bounds);
}

} // namespace

// --- the older road --------------------------------------------------------

namespace {

constexpr size_t k_old_table_size = 15872; // the FIP table behind its control block

// The raw RSA block over a control-block-encrypted file: the private
// operation of the key on each key-length chunk of the first 512 bytes.
void protect_block(std::vector<uint8_t>& file, size_t at, const tvn_test_signer& key) {
    tvn_rsa_owner rsa;
    ASSERT_EQ(tvn_kv_load_rsa_key_bytes(&rsa.ctx, key.ned.data(), key.ned.size()), 0);
    size_t len = key.bits / 8;
    for (size_t off = 0; off < 512; off += len)
        ASSERT_EQ(tvn_rsa_private(&rsa.ctx, file.data() + at + off, file.data() + at + off), 0);
}

std::vector<uint8_t> cb_file(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> key = tvn_pattern(32, 99);
    EXPECT_EQ(tvn_bl3_enc_bytes(payload.data(), payload.size(), key.data(), false, out), 0);
    return out;
}

// The key digest of the older FIP table: SHA-256 of N and E.
std::vector<uint8_t> key_digest(const tvn_test_signer& s) {
    return tvn_sha256(s.verifier_key.data(), 516);
}

struct old_package {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> pattern;
};

// Area encrypted with the pattern's key at 80; a FIP table under the BL2
// signer's key listing one stage signed by the outside key (key record 3).
old_package make_old_package(const std::vector<uint8_t>& stage_payload) {
    const chain_fixture& f = fx();
    old_package p;
    p.pattern.assign(512, 0);
    std::vector<uint8_t> hash = tvn_area_root_hash(f.area);
    std::copy(hash.begin(), hash.end(), p.pattern.begin() + 48);
    std::copy(f.aes.begin(), f.aes.end(), p.pattern.begin() + 80);

    std::vector<uint8_t> stage = cb_file(stage_payload);
    protect_block(stage, 0, f.outside);

    std::vector<uint8_t> table(k_old_table_size, 0);
    tvn_put32(table, 16, tvn_uuid_bl31_word);
    tvn_put64(table, 16 + 16, 16384 + 16384); // counted from the end of the block
    tvn_put64(table, 16 + 24, stage.size());
    std::vector<uint8_t> digest = key_digest(f.outside);
    std::copy(digest.begin(), digest.end(), table.begin() + 3200);
    size_t record = 3520 + 1080 * 3;
    std::copy(f.outside.verifier_key.begin(), f.outside.verifier_key.end(), table.begin() + record);
    std::copy(digest.begin(), digest.end(), table.begin() + record + 1048);
    std::vector<uint8_t> fip = cb_file(table);
    EXPECT_EQ(fip.size(), 16384u);
    protect_block(fip, 0, f.user);

    p.bytes = f.area;
    tvn_cbc_encrypt(p.bytes.data(), k_area, material_of(f.aes));
    p.bytes.insert(p.bytes.end(), fip.begin(), fip.end());
    p.bytes.insert(p.bytes.end(), stage.begin(), stage.end());
    return p;
}

road_result road_old(old_package& p) {
    road_result r{0, ""};
    r.out = tvn_stdout_of([&] {
        r.rc = tvn_secure_boot_buffers(false, p.pattern.data(), p.pattern.size(), p.bytes.data(),
                                       p.bytes.size());
    });
    return r;
}

const char* k_old_pass = "tvn log : BL2 check=0 entry=0xff0\n"
                         "\nFIP HDR tvn log : R2048 check pass!\n"
                         "BL31 tvn log : R2048 check pass!\n";

TEST(SigRoadOld, ControlBlockPackagePasses) {
    old_package p = make_old_package(tvn_pattern(3000, 41));
    std::vector<uint8_t> stage_before(p.bytes.begin() + 81920, p.bytes.end());
    road_result r = road_old(p);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, k_old_pass);
    // The stage is put back with its plain control block in front.
    EXPECT_EQ(tvn_ctrl_blk_check(p.bytes.data() + 81920, 512), 0);
    EXPECT_EQ(tvn_slice(p.bytes, 82432, 3000), tvn_slice(stage_before, 512, 3000));
}

TEST(SigRoadOld, Failures) {
    struct {
        const char* name;
        size_t flip; // package offset, 0 for none
        int code;
        const char* tail; // what the stage prints
    } cases[] = {
        {"stage payload", 81920 + 1000, 14168, "BL31 tvn log : R2048 check pass!\n"},
    };
    for (const auto& c : cases) {
        old_package p = make_old_package(tvn_pattern(3000, 41));
        p.bytes[c.flip] ^= 1;
        road_result r = road_old(p);
        EXPECT_EQ(r.rc, c.code) << c.name;
        EXPECT_EQ(r.out, std::string(k_old_pass).substr(0, 71) + c.tail) << c.name;
    }

    // A stage whose key digest no key record carries.
    old_package p = make_old_package(tvn_pattern(3000, 41));
    const chain_fixture& f = fx();
    std::vector<uint8_t> plain_fip = cb_file(std::vector<uint8_t>(k_old_table_size, 0));
    road_result r;
    {
        std::vector<uint8_t> table(k_old_table_size, 0);
        tvn_put32(table, 16, tvn_uuid_bl31_word);
        tvn_put64(table, 16 + 16, 32768);
        tvn_put64(table, 16 + 24, p.bytes.size() - 81920);
        std::vector<uint8_t> digest = key_digest(f.outside);
        std::copy(digest.begin(), digest.end(), table.begin() + 3200);
        std::vector<uint8_t> fip = cb_file(table);
        protect_block(fip, 0, f.user);
        std::copy(fip.begin(), fip.end(), p.bytes.begin() + k_fip);
        r = road_old(p);
        EXPECT_EQ(r.rc, tvn_sigchk_old_no_key);
        EXPECT_EQ(r.out, std::string(k_old_pass).substr(0, 71) +
                             tvn_release_text("BL31 tvn log : R0 check fail with ERR = 14154\n"));
    }
    // A FIP block never protected: plain control block, no message.
    p = make_old_package(tvn_pattern(3000, 41));
    std::copy(plain_fip.begin(), plain_fip.end(), p.bytes.begin() + k_fip);
    r = road_old(p);
    EXPECT_EQ(r.rc, tvn_sigchk_old_plain);
    EXPECT_EQ(r.out, "tvn log : BL2 check=0 entry=0xff0\n\nFIP HDR ");
    // A FIP block protected with another key.
    p = make_old_package(tvn_pattern(3000, 41));
    plain_fip = cb_file(std::vector<uint8_t>(k_old_table_size, 0));
    protect_block(plain_fip, 0, f.root);
    std::copy(plain_fip.begin(), plain_fip.end(), p.bytes.begin() + k_fip);
    r = road_old(p);
    EXPECT_GE(r.rc, 2143);
    EXPECT_LE(r.rc, 2169);
    EXPECT_EQ(r.out, tvn_release_text("tvn log : BL2 check=0 entry=0xff0\n\nFIP HDR tvn log : "
                                      "R2048 check fail with ERR = " +
                                      std::to_string(r.rc) + "\n"));
}

// Fields that point outside, and keys that could not end a chunk loop.
TEST(SigRoadOld, HostileFields) {
    const chain_fixture& f = fx();
    // A control block whose payload length points far outside the stage.
    old_package p = make_old_package(tvn_pattern(3000, 41));
    std::vector<uint8_t> stage = cb_file(tvn_pattern(3000, 41));
    tvn_put32(stage, 16, 0xFFFFFF00);
    protect_block(stage, 0, f.outside);
    std::copy(stage.begin(), stage.end(), p.bytes.begin() + 81920);
    road_result r = road_old(p);
    EXPECT_EQ(r.rc, tvn_sigchk_old_block_bounds);

    // A FIP entry offset of 2^63.
    p = make_old_package(tvn_pattern(3000, 41));
    std::vector<uint8_t> table(k_old_table_size, 0);
    tvn_put32(table, 16, tvn_uuid_bl31_word);
    tvn_put64(table, 16 + 16, uint64_t{1} << 63);
    tvn_put64(table, 16 + 24, 512);
    std::vector<uint8_t> fip = cb_file(table);
    protect_block(fip, 0, f.user);
    std::copy(fip.begin(), fip.end(), p.bytes.begin() + k_fip);
    r = road_old(p);
    EXPECT_EQ(r.rc, tvn_sigchk_old_stage_bounds);
    EXPECT_NE(r.out.find(tvn_release_text("BL31 tvn log : R0 check fail with ERR = 14160\n")),
              std::string::npos);

    // The BL2 signer's key with a word count of 0 ends at once.
    std::vector<uint8_t> package = f.area;
    package.resize(81920, 0);
    tvn_put32(package, 2928 + 1032, 0);
    tvn_sig_road road;
    road.bl2 = package.data();
    road.fip_hdr = package.data() + k_fip;
    road.size = package.size();
    auto start = std::chrono::steady_clock::now();
    int rc = 0;
    std::string out =
        tvn_stdout_of([&] { rc = tvn_sig_check_buffer(road, package.data() + k_fip, 16384, -1); });
    EXPECT_EQ(rc, tvn_sigchk_old_key_words);
    EXPECT_EQ(out, tvn_release_text("tvn log : R0 check fail with ERR = 14152\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    tvn_stdout_of([&] { rc = tvn_sig_check_buffer(road, package.data() + k_fip, 511, -1); });
    EXPECT_EQ(rc, tvn_sigchk_old_short);
}

// Patterns made from --rootkeymax alone hold zeros at 48 to 111; an
// unkeyed area under that zero key has no root key matrix.
TEST(SigRoadOld, ZeroPatternAndUnkeyedArea) {
    old_package p;
    p.pattern.assign(512, 0);
    p.bytes = fx().unkeyed;
    tvn_cbc_encrypt(p.bytes.data(), k_area, std::vector<uint8_t>(48, 0));
    p.bytes.resize(81920, 0);
    road_result r = road_old(p);
    EXPECT_EQ(r.rc, 20580);
    EXPECT_EQ(r.out, "");
    // The current road's pattern on an older-road package.
    p = make_old_package(tvn_pattern(3000, 41));
    p.pattern = tvn_v3_pattern(tvn_area_root_hash(fx().area), fx().aes);
    EXPECT_EQ(road_old(p).rc, 20580);
}

} // namespace
