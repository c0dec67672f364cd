// sigchk on packages that the writers make: bootmk3 (keyed and unkeyed),
// the stage signers, and the checks read back in memory and by the program.
#include "tests/key_fixtures.h"
#include "tests/sig_check_util.h"

#include "tool/sig_check.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr size_t k_area = 65536;
constexpr size_t k_fip = 65536;

std::vector<uint8_t> material_of(const std::vector<uint8_t>& key) {
    std::vector<uint8_t> m(key);
    m.resize(48, 0);
    return m;
}

// A signed stage file as the BL3x signer lays it out around `inner` (a
// signature header and payload): the key prefix with the verifier key at 88.
std::vector<uint8_t> stage_file(const std::vector<uint8_t>& inner, const tvn_test_signer& key) {
    std::vector<uint8_t> file(1168 + inner.size(), 0);
    memcpy(file.data(), "@KEY", 4);
    std::copy(key.verifier_key.begin(), key.verifier_key.end(), file.begin() + 88);
    std::copy(inner.begin(), inner.end(), file.begin() + 1168);
    return file;
}

// bootmk3 with the test's own stage files, keyed or unkeyed, read back by
// the current road in memory: the reading matches what bootmk3 writes.
TEST(SigCheckPackages, BootMk3LayoutReadsBack) {
    tvn_temp_dir dir;
    tvn_key_chain keys = tvn_make_key_chain(dir, 2048, 2048);
    tvn_test_signer user = tvn_signer_of(keys.user);
    std::vector<uint8_t> aes = tvn_read_bytes(keys.aes);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(40000, 3));
    tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(9000, 4));
    ASSERT_EQ(tvn_run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output",
                       "bl2.area"},
                      dir.path)
                  .status,
              0);
    ASSERT_EQ(tvn_run({"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output",
                       "bl30.sig"},
                      dir.path)
                  .status,
              0);
    std::vector<uint8_t> bl30 = tvn_read_bytes(dir.file("bl30.sig"));
    std::vector<uint8_t> bl30_inner(656, 0);
    memcpy(bl30_inner.data() + 16, "@TVN", 4);
    tvn_put64(bl30_inner, 40, 656);
    bl30_inner.insert(bl30_inner.end(), bl30.begin(), bl30.end());
    while ((bl30_inner.size()) % 512 != 0)
        bl30_inner.push_back(0);
    tvn_write_bytes(dir.file("bl30.stage"), stage_file(bl30_inner, user));
    const char* names[] = {"bl31", "bl32", "bl33"};
    for (size_t i = 0; i < 3; ++i)
        tvn_write_bytes(
            dir.file(std::string(names[i]) + ".stage"),
            stage_file(tvn_bl3x_stage(tvn_pattern(3000 + 1000 * i, 50 + i), user), user));
    tvn_write_bytes(dir.file("ddr.fw"), tvn_ddr_blob(tvn_pattern(20000, 9)));

    std::vector<uint8_t> pattern =
        tvn_v3_pattern(tvn_area_root_hash(tvn_read_bytes(dir.file("bl2.area"))), aes);
    for (bool keyed : {false, true}) {
        std::vector<std::string> args = {"--bootmk3",  "--bl2",    "bl2.area",   "--bl30",
                                         "bl30.stage", "--bl31",   "bl31.stage", "--bl32",
                                         "bl32.stage", "--bl33",   "bl33.stage", "--ddrfw0",
                                         "ddr.fw",     "--output", "boot.pkg"};
        if (keyed) {
            args.push_back("--userkey");
            args.push_back("user.pkg");
        }
        tvn_run_result made = tvn_run(args, dir.path);
        ASSERT_EQ(made.status, 0) << made.out;
        std::vector<uint8_t> package = tvn_read_bytes(dir.file("boot.pkg"));
        // Keyed, the FIP block is stored encrypted; the stages stay plain.
        EXPECT_EQ(tvn_le32(package, k_fip + 16) == 0xAA640001, !keyed);
        std::string out = tvn_stdout_of([&] {
            int rc = tvn_secure_boot_buffers(true, pattern.data(), pattern.size(), package.data(),
                                             package.size());
            if (keyed)
                EXPECT_EQ(rc, 0);
            else
                EXPECT_EQ(rc, tvn_sigchk_v3_sig_failed); // an unkeyed FIP carries a digest
        });
        if (keyed)
            EXPECT_EQ(out, "tvn log : BL2 check=0 entry=0xff0\n"
                           "\nFIP HDR tvn log : R-2048 check pass!\n"
                           "BL30 tvn log : R-2048 check pass!\n"
                           "BL31 tvn log : R-2048 check pass!\n"
                           "BL32 tvn log : R-2048 check pass!\n"
                           "BL33 tvn log : R-2048 check pass!\n");
        else
            EXPECT_EQ(out, "tvn log : BL2 check=0 entry=0xff0\n"
                           "\nFIP HDR tvn log : R-2048 check fail!\n");
        tvn_shell("rm -f boot.pkg*", dir.path);
    }
    (void)material_of;
    (void)k_area;
}

} // namespace
