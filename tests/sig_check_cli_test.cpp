// sigchk on packages that the writers make: bootmk3 (keyed and unkeyed),
// the stage signers, and the checks read back in memory and by the program.
#include "tests/efuse_test_util.h"
#include "tests/key_fixtures.h"
#include "tests/sig_check_util.h"

#include "tool/common/bytes.h"
#include "tool/handlers.h"
#include "tool/release.h"
#include "tool/sig_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

constexpr size_t k_area = 65536;
constexpr size_t k_fip = 65536;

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
}

} // namespace

namespace {

constexpr const char* k_zero_iv = "00000000000000000000000000000000";

// Checks the FIP block and every BL31 to BL33 stage of a package with
// python3 integers: the PKCS#1 v1.5 block of each signature, the digests.
// Arguments: plain FIP block, package, plain BL2 area.
constexpr const char* k_check_script = R"(import sys, struct, hashlib
fip = open(sys.argv[1], 'rb').read()
pkg = open(sys.argv[2], 'rb').read()
area = open(sys.argv[3], 'rb').read()
INFO = bytes.fromhex('3031300d060960864801650304020105000420')
def key(b, at):
    w = struct.unpack_from('<I', b, at + 1032)[0]
    return int.from_bytes(b[at:at + 4 * w], 'little'), struct.unpack_from('<I', b, at + 512)[0], 4 * w
def ok(k, sig, data):
    n, e, L = k
    em = pow(int.from_bytes(sig, 'big'), e, n).to_bytes(L, 'big')
    return em == b'\x00\x01' + b'\xff' * (L - 54) + b'\x00' + INFO + hashlib.sha256(data).digest()
k = key(area, 2928)
L = k[2]
print('fip', ok(k, fip[16384 - L:], fip[16:16384 - L]))
for i in range(4):
    uuid, = struct.unpack_from('<I', fip, 32 + 40 * i)
    off, size = struct.unpack_from('<QQ', fip, 32 + 40 * i + 16)
    if size == 0 or uuid == 0x3dfd6697:
        continue
    st = pkg[65536 + off:65536 + off + size]
    k = key(fip, 392 + 1128 * i + 92)
    L = k[2]
    n, = struct.unpack_from('<Q', st, 32)
    print('stage', i, ok(k, st[656 - L:656], st[16:656 - L]),
          hashlib.sha256(st[656:656 + n]).digest() == st[48:80])
)";

struct sigchk_run {
    int rc = 0; // the code of the failure line, 0 when none
    int status = 0;
    std::string out; // without the failure line
};

// Runs sigchk (current road) as a user would, with the test copy's internal
// key; checks that it adds and changes no file.
sigchk_run check_v3(const tvn_temp_dir& dir, const std::string& package, const std::string& pattern,
                    const char* level = "v3") {
    std::vector<std::string> before = dir.list();
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& name : before)
        contents.push_back(tvn_read_bytes(dir.file(name)));
    std::vector<std::string> args = {"--sigchk", "--efuse", pattern, "--uboot", package};
    if (level != nullptr) {
        args.push_back("--level");
        args.push_back(level);
    }
    tvn_run_result run = tvn_run_with_internal_key(args, dir.path);
    EXPECT_EQ(dir.list(), before);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(tvn_read_bytes(dir.file(before[i])), contents[i]) << before[i];
    sigchk_run r;
    r.status = run.status;
    r.out = run.out;
    size_t line = r.out.rfind("tvn_encrypt_kvl sigchk fail[");
    if (line != std::string::npos) {
        r.rc = std::stoi(r.out.substr(line + 28));
        // Back to the routines' number: 0.10 prints every sigchk code, all
        // above 512, 256 lower.
        if (tvn_release_010 && r.rc > 256)
            r.rc += 256;
        r.out.erase(line);
    }
    EXPECT_EQ(r.status, tvn_exit_status(r.rc));
    return r;
}

// The writers' road to a keyed package, 2048-bit keys throughout.
struct keyed_build {
    tvn_temp_dir dir;
    std::vector<uint8_t> aes;
    keyed_build() {
        // Keys from rsagen, the key matrix from keysig3, the package from keybnd3.
        for (const char* k : {"root", "user"}) {
            std::string n(k);
            run({"--rsagen", "--keylen", "2048", "--exp", "0x10001", "--ned", n + ".ned", "--nex",
                 n + ".nex", "--nxd", n + ".nxd", "--txt", n + ".txt", "--aes", n + ".aes"});
        }
        run({"--keysig3", "--rkey1", "root.ned", "--ukey1", "user.ned", "--skey", "root.ned",
             "--output", "keymax.bin"});
        run({"--keybnd3", "--ukey", "user.ned", "--rootkeymax", "keymax.bin", "--aeskey",
             "user.aes", "--output", "user.pkg"});
        aes = tvn_read_bytes(dir.file("user.aes"));
        tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(50000, 61));
        tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(9000, 62));
        std::vector<uint8_t> bl31(512, 0);
        put_u32_le(bl31.data(), 0x12348765);
        std::vector<uint8_t> load = tvn_pattern(40, 63);
        std::copy(load.begin(), load.end(), bl31.begin() + 8);
        std::vector<uint8_t> body = tvn_pattern(20000, 64);
        bl31.insert(bl31.end(), body.begin(), body.end());
        tvn_write_bytes(dir.file("bl31.bin"), bl31);
        tvn_write_bytes(dir.file("bl32.bin"), tvn_pattern(15000, 65));
        tvn_write_bytes(dir.file("bl33.bin"), tvn_pattern(120000, 66));
        tvn_write_bytes(dir.file("ddr.fw"), tvn_ddr_blob(tvn_pattern(20000, 67)));
        run({"--bl2sig3", "--input", "bl2.bin", "--tvnuserkey", "user.pkg", "--output", "bl2.sig"});
        run({"--bl2enc3", "--input", "bl2.sig", "--aeskey", "user.pkg", "--output", "bl2.area"});
        run({"--bl30sig", "--input", "bl30.bin", "--tvnuserkey", "user.pkg", "--output",
             "bl30.sig"});
        run({"--bl3sig3", "--input", "bl30.sig", "--tvnuserkey", "user.pkg", "--type", "bl30",
             "--output", "bl30.stage"});
        for (const char* s : {"bl31", "bl32", "bl33"})
            run({"--bl3sig3", "--input", std::string(s) + ".bin", "--tvnuserkey", "user.pkg",
                 "--type", s, "--output", std::string(s) + ".stage"});
        run({"--bootmk3", "--bl2", "bl2.area", "--bl30", "bl30.stage", "--bl31", "bl31.stage",
             "--bl32", "bl32.stage", "--bl33", "bl33.stage", "--ddrfw0", "ddr.fw", "--userkey",
             "user.pkg", "--output", "boot.pkg"});
        tvn_run_result r = tvn_run_with_internal_key(
            {"--efsgen3", "--tvnuserkey", "user.pkg", "--output", "pattern.efuse"}, dir.path);
        if (r.status != 0)
            throw std::runtime_error("efsgen3 failed: " + r.out);
    }
    void run(const std::vector<std::string>& args) {
        tvn_run_result r = tvn_run(args, dir.path);
        if (r.status != 0)
            throw std::runtime_error(args[0] + " failed: " + r.out);
    }
    std::vector<uint8_t> slice_of(const std::string& name, size_t at, size_t n) const {
        return tvn_slice(tvn_read_bytes(dir.file(name)), at, n);
    }
    // AES-256-CBC with the package's key and a zero IV, by openssl.
    std::vector<uint8_t> openssl_cbc(const std::vector<uint8_t>& data, bool decrypt) const {
        tvn_write_bytes(dir.file("cbc.in"), data);
        tvn_run_result r = tvn_shell(std::string("openssl enc ") + (decrypt ? "-d " : "") +
                                         "-aes-256-cbc -nopad -K " + tvn_hex(aes) + " -iv " +
                                         k_zero_iv + " -in cbc.in -out cbc.out",
                                     dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> out = tvn_read_bytes(dir.file("cbc.out"));
        tvn_shell("rm -f cbc.in cbc.out", dir.path);
        return out;
    }
    // A copy of the package with one plain byte flipped in each region
    // given (encrypted regions decrypted first and stored back).
    void flip(const std::string& from, const std::string& to, const std::vector<size_t>& at) {
        std::vector<uint8_t> p = tvn_read_bytes(dir.file(from));
        for (size_t a : at) {
            size_t start = a < k_area ? 0 : a < k_fip + 16384 ? k_fip : a;
            size_t size = a < k_fip + 16384 ? (a < k_area ? k_area : 16384) : 1;
            std::vector<uint8_t> region = tvn_slice(p, start, size);
            bool encrypted = size > 1;
            if (encrypted)
                region = openssl_cbc(region, true);
            region[a - start] ^= 0x01;
            if (encrypted)
                region = openssl_cbc(region, false);
            std::copy(region.begin(), region.end(), p.begin() + start);
        }
        tvn_write_bytes(dir.file(to), p);
    }
};

keyed_build& kb() {
    static keyed_build* b = new keyed_build();
    return *b;
}

// Package offset of stage i's data (from the plain FIP block).
size_t stage_at(keyed_build& b, size_t i) {
    std::vector<uint8_t> fip = b.openssl_cbc(b.slice_of("boot.pkg", k_fip, 16384), true);
    return k_fip + tvn_le64(fip, 32 + 40 * i + 16);
}

TEST(SigCheckPackages, KeyedPackageOfTheWriters) {
    // 0.10's bl3sig3 encrypts the writers' BL30 stage together with its
    // signature header, which the package leaves out: its check fails there.
    if (tvn_release_010)
        GTEST_SKIP() << "the writers' keyed package holds a BL30 that 0.10 cannot check";
    keyed_build& b = kb();
    // A user's file of the name a restored pattern could take stays as it
    // is (check_v3 compares every file before and after).
    tvn_write_text(b.dir.file("pattern.efuse.raw"), "the user's own file\n");
    sigchk_run r = check_v3(b.dir, "boot.pkg", "pattern.efuse");
    tvn_shell("rm -f pattern.efuse.raw", b.dir.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "tvn log : BL2 check=0 entry=0xff0\n"
                     "\nFIP HDR tvn log : R-2048 check pass!\n"
                     "BL30 tvn log : R-2048 check pass!\n"
                     "BL31 tvn log : R-2048 check pass!\n"
                     "BL32 tvn log : R-2048 check pass!\n"
                     "BL33 tvn log : R-2048 check pass!\n");

    // python3 checks the same signatures and digests on its own.
    tvn_write_bytes(b.dir.file("fip.plain"),
                    b.openssl_cbc(b.slice_of("boot.pkg", k_fip, 16384), true));
    tvn_write_bytes(b.dir.file("area.plain"),
                    b.openssl_cbc(b.slice_of("boot.pkg", 0, k_area), true));
    tvn_write_text(b.dir.file("check.py"), k_check_script);
    tvn_run_result py = tvn_shell("python3 check.py fip.plain boot.pkg area.plain", b.dir.path);
    EXPECT_EQ(py.out, "fip True\nstage 1 True True\nstage 2 True True\nstage 3 True True\n")
        << py.err;
    tvn_shell("rm -f fip.plain area.plain check.py", b.dir.path);
}

TEST(SigCheckPackages, FlippedBytesOfTheKeyedPackage) {
    // 0.10's bl3sig3 encrypts the writers' BL30 stage together with its
    // signature header, which the package leaves out: its check fails there.
    if (tvn_release_010)
        GTEST_SKIP() << "the writers' keyed package holds a BL30 that 0.10 cannot check";
    keyed_build& b = kb();
    size_t bl30 = stage_at(b, 0), bl31 = stage_at(b, 1), bl32 = stage_at(b, 2);
    struct {
        const char* name;
        std::vector<size_t> at;
        int code;
        const char* bl2_line; // nullptr: none
        const char* verdicts;
    } cases[] = {
        {"root key matrix entry", {1848 + 16 + 20}, 20836, nullptr, ""},
        {"key matrix image", {16 + 600}, 14005, "entry=0x1\n", ""},
        {"BL2 payload", {4096 + 777}, 14005, "entry=0x8c8\n", ""},
        {"FIP block", {k_fip + 3000}, 14316, "entry=0xff0\n", "-"},
        {"BL31 payload", {bl31 + 656 + 5}, 14333, "entry=0xff0\n", "++-++"},
        {"BL32 header", {bl32 + 100}, 14316, "entry=0xff0\n", "+++-+"},
        {"BL30 payload", {bl30 + 5000}, 14005, "entry=0xff0\n", "+-+++"},
        {"BL32 header and BL31 payload", {bl32 + 100, bl31 + 700}, 14333, "entry=0xff0\n", "++--+"},
    };
    for (const auto& c : cases) {
        b.flip("boot.pkg", "flipped.pkg", c.at);
        sigchk_run r = check_v3(b.dir, "flipped.pkg", "pattern.efuse");
        EXPECT_EQ(r.rc, c.code) << c.name;
        size_t line = r.out.find("tvn log : BL2 check=");
        if (c.bl2_line == nullptr) {
            EXPECT_EQ(line, std::string::npos) << c.name;
        } else {
            ASSERT_NE(line, std::string::npos) << c.name;
            EXPECT_NE(r.out.find(c.bl2_line, line), std::string::npos) << c.name << "\n" << r.out;
        }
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
    tvn_shell("rm -f flipped.pkg", b.dir.path);
    // A pattern of another root key.
    tvn_write_bytes(b.dir.file("other"), tvn_v3_pattern(tvn_pattern(32, 5), b.aes));
    ASSERT_EQ(tvn_run_with_internal_key(
                  {"--efsproc", "--input", "other", "--output", "other.efuse"}, b.dir.path)
                  .status,
              0);
    EXPECT_EQ(check_v3(b.dir, "boot.pkg", "other.efuse").rc, 20836);
    tvn_shell("rm -f other other.efuse", b.dir.path);
}

} // namespace

namespace {

// An unkeyed package of the writers, signed again by bootsig3 with and
// without encryption.
TEST(SigCheckPackages, UnkeyedPackageSignedByBootSig3) {
    keyed_build& b = kb();
    b.run({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.unk"});
    b.run({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.unk"});
    b.run({"--bl3sig3", "--input", "bl30.unk", "--type", "bl30", "--output", "bl30u.stage"});
    for (const char* s : {"bl31", "bl32", "bl33"})
        b.run({"--bl3sig3", "--input", std::string(s) + ".bin", "--type", s, "--output",
               std::string(s) + "u.stage"});
    b.run({"--bootmk3", "--bl2", "bl2.unk", "--bl30", "bl30u.stage", "--bl31", "bl31u.stage",
           "--bl32", "bl32u.stage", "--bl33", "bl33u.stage", "--ddrfw0", "ddr.fw", "--output",
           "unkeyed.pkg"});
    // Without keys there is no root key matrix to match.
    sigchk_run r = check_v3(b.dir, "unkeyed.pkg", "pattern.efuse");
    EXPECT_EQ(r.rc, 20836);
    EXPECT_EQ(r.out, "");

    const char* pass = "tvn log : BL2 check=0 entry=0xff0\n"
                       "\nFIP HDR tvn log : R-2048 check pass!\n"
                       "BL30 tvn log : R-2048 check pass!\n"
                       "BL31 tvn log : R-2048 check pass!\n"
                       "BL32 tvn log : R-2048 check pass!\n"
                       "BL33 tvn log : R-2048 check pass!\n";
    for (bool encrypt : {false, true}) {
        std::vector<std::string> args = {"--bootsig3", "--input",  "unkeyed.pkg", "--tvnuserkey",
                                         "user.pkg",   "--output", "signed.pkg"};
        if (encrypt) {
            args.push_back("--aeskey");
            args.push_back("enable");
        }
        b.run(args);
        std::vector<uint8_t> p = tvn_read_bytes(b.dir.file("signed.pkg"));
        // The area and the FIP block are stored plain without "enable"
        // (0.10 encrypts them in every run).
        EXPECT_EQ(memcmp(p.data() + 16, "@TVN", 4) != 0, encrypt || tvn_release_010);
        EXPECT_EQ(tvn_le32(p, k_fip + 16) != 0xAA640001, encrypt || tvn_release_010);
        r = check_v3(b.dir, "signed.pkg", "pattern.efuse");
        EXPECT_EQ(r.rc, 0) << "aeskey " << encrypt;
        EXPECT_EQ(r.out, pass) << "aeskey " << encrypt;
        tvn_shell("rm -f signed.pkg*", b.dir.path);
    }
}

} // namespace

namespace {

// The handler: its file checks, the missing value, and the road by --level.
TEST(SigCheckCommand, HandlerAndRoads) {
    keyed_build& b = kb();
    struct {
        const char* name;
        std::vector<std::string> args;
        const char* out;
        int code;
    } cases[] = {
        {"no uboot",
         {"--sigchk", "--efuse", "pattern.efuse"},
         "tvn log : illegal file (null)\n",
         21001},
        {"no efuse", {"--sigchk", "--uboot", "boot.pkg"}, "tvn log : illegal file (null)\n", 21001},
        {"efuse names no file",
         {"--sigchk", "--efuse", "nosuch", "--uboot", "boot.pkg", "--level", "v3"},
         "tvn log : illegal file nosuch\n",
         21001},
        {"uboot names no file",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "nosuch"},
         "tvn log : illegal file nosuch\n",
         21001},
        {"missing value",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "boot.pkg", "--level"},
         "",
         -1},
        {"no level: older road",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "boot.pkg"},
         "",
         20580},
        {"V3: older road",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "boot.pkg", "--level", "V3"},
         "",
         20580},
        {"v3x: older road",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "boot.pkg", "--level", "v3x"},
         "",
         20580},
        {"a file that is no protected pattern",
         {"--sigchk", "--efuse", "bl2.bin", "--uboot", "boot.pkg", "--level", "v3"},
         "",
         2148},
        {"a package that is a FIFO",
         {"--sigchk", "--efuse", "pattern.efuse", "--uboot", "pipe", "--level", "v3"},
         "",
         20772},
        {"a damaged pattern",
         {"--sigchk", "--efuse", "damaged.efuse", "--uboot", "boot.pkg", "--level", "v3"},
         "",
         6994},
    };
    std::vector<uint8_t> damaged = tvn_read_bytes(b.dir.file("pattern.efuse"));
    damaged[600] ^= 1;
    tvn_write_bytes(b.dir.file("damaged.efuse"), damaged);
    ASSERT_EQ(mkfifo(b.dir.file("pipe").c_str(), 0600), 0);
    for (const auto& c : cases) {
        std::vector<std::string> before = b.dir.list();
        tvn_run_result r = tvn_run_with_internal_key(c.args, b.dir.path);
        EXPECT_EQ(r.out, std::string(c.out) + tvn_fail_line("sigchk", c.code)) << c.name;
        EXPECT_EQ(r.status, tvn_exit_status(c.code)) << c.name;
        EXPECT_EQ(b.dir.list(), before) << c.name;
    }
    // 0.10's bl3sig3 encrypts the writers' BL30 stage together with its
    // signature header, which the package leaves out: its check fails there.
    if (tvn_release_010)
        GTEST_SKIP() << "the writers' keyed package holds a BL30 that 0.10 cannot check";
    // --kernel changes nothing.
    tvn_run_result r =
        tvn_run_with_internal_key({"--sigchk", "--efuse", "pattern.efuse", "--uboot", "boot.pkg",
                                   "--kernel", "nosuch", "--level", "v3"},
                                  b.dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("fail"), std::string::npos) << r.out;
    tvn_shell("rm -f damaged.efuse pipe", b.dir.path);
}

// Hostile packages, also under the sanitizers: each fails cleanly and the
// other stages are still checked.
TEST(SigCheckCommand, HostilePackages) {
    keyed_build& b = kb();
    std::vector<uint8_t> good = tvn_read_bytes(b.dir.file("boot.pkg"));
    tvn_test_signer user = tvn_signer_of(b.dir.file("user.ned"));
    // A package of fewer bytes than the BL2 area and the FIP block.
    tvn_write_bytes(b.dir.file("hostile.pkg"), tvn_slice(good, 0, 70000));
    EXPECT_EQ(check_v3(b.dir, "hostile.pkg", "pattern.efuse").rc, 20772);

    // The key matrix image's total size.
    std::vector<uint8_t> p = good;
    std::vector<uint8_t> area = b.openssl_cbc(tvn_slice(p, 0, k_area), true);
    tvn_put32(area, 16 + 4, 0xFFFFFF00);
    area = b.openssl_cbc(area, false);
    std::copy(area.begin(), area.end(), p.begin());
    tvn_write_bytes(b.dir.file("hostile.pkg"), p);
    sigchk_run r = check_v3(b.dir, "hostile.pkg", "pattern.efuse");
    EXPECT_EQ(r.rc, tvn_sigchk_image_bounds);
    EXPECT_EQ(r.out, tvn_release_text("tvn log : BL2 check=13890 entry=0x1\n"));

    // 0.10's bl3sig3 encrypts the writers' BL30 stage together with its
    // signature header, which the package leaves out: its check fails there.
    if (tvn_release_010)
        GTEST_SKIP() << "the writers' keyed package holds a BL30 that 0.10 cannot check";
    // FIP blocks re-signed with hostile BL31 entries or keys, and a BL31
    // header re-signed with a payload length of 2^40.
    std::vector<uint8_t> fip = b.openssl_cbc(tvn_slice(good, k_fip, 16384), true);
    size_t bl31 = k_fip + tvn_le64(fip, 72 + 16);
    struct {
        const char* name;
        size_t at; // in the FIP block, or 0 for the stage header
        uint64_t value;
        int code;
    } cases[] = {
        {"entry offset 2^63", 72 + 16, uint64_t{1} << 63, tvn_sigchk_v3_stage_bounds},
        {"entry size 2^40", 72 + 24, uint64_t{1} << 40, tvn_sigchk_v3_stage_bounds},
        {"stage key word count 0", 392 + 1128 + 92 + 1032, 0, tvn_sigchk_v3_sig_failed},
        {"payload length 2^40", 0, uint64_t{1} << 40, tvn_sigchk_v3_header_bounds},
    };
    for (const auto& c : cases) {
        p = good;
        std::vector<uint8_t> block = fip;
        if (c.at != 0) {
            if (c.at == 392 + 1128 + 92 + 1032)
                tvn_put32(block, c.at, 0);
            else
                tvn_put64(block, c.at, c.value);
            std::vector<uint8_t> shaped(k_fip, 0);
            shaped.insert(shaped.end(), block.begin(), block.end());
            tvn_resign_fip(shaped, user);
            block.assign(shaped.begin() + k_fip, shaped.end());
        } else {
            tvn_put64(p, bl31 + 32, c.value);
            tvn_resign_bl3x(p, bl31, user);
        }
        block = b.openssl_cbc(block, false);
        std::copy(block.begin(), block.end(), p.begin() + k_fip);
        tvn_write_bytes(b.dir.file("hostile.pkg"), p);
        r = check_v3(b.dir, "hostile.pkg", "pattern.efuse");
        EXPECT_EQ(r.rc, c.code) << c.name;
        EXPECT_NE(r.out.find("BL31 tvn log : R-"), std::string::npos) << c.name;
        EXPECT_NE(
            r.out.find("BL32 tvn log : R-2048 check pass!\nBL33 tvn log : R-2048 check pass!"),
            std::string::npos)
            << c.name << "\n"
            << r.out;
    }
    tvn_shell("rm -f hostile.pkg", b.dir.path);
}

// The older road on an unkeyed area under a zero AES key, against a
// pattern made from --rootkeymax alone (zeros at 48 to 111): refused at the
// root key hash, at once.
TEST(SigCheckCommand, OlderRoadZeroKeyPattern) {
    keyed_build& b = kb();
    tvn_write_bytes(b.dir.file("zero.aes"), std::vector<uint8_t>(32, 0));
    b.run({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.unk2"});
    b.run({"--bl2enc3", "--input", "bl2.unk2", "--aeskey", "zero.aes", "--output", "bl2.zero"});
    b.run({"--bootmk3", "--bl2", "bl2.zero", "--output", "zero.pkg"});
    ASSERT_EQ(tvn_run_with_internal_key(
                  {"--efsgen3", "--rootkeymax", "keymax.bin", "--output", "root.efuse"}, b.dir.path)
                  .status,
              0);
    sigchk_run r = check_v3(b.dir, "zero.pkg", "root.efuse", nullptr);
    EXPECT_EQ(r.rc, 20580);
    EXPECT_EQ(r.out, "");
    tvn_shell("rm -f zero.aes bl2.unk2 bl2.zero zero.pkg* root.efuse", b.dir.path);
}

} // namespace
