// Boot package speed: bootmk3 keyed (2048-bit key, a 4 MiB BL33) and
// bootsig3 --aeskey enable of the unkeyed package, each against the
// cryptographic work alone on the same bytes (SHA-256 and AES-256-CBC of
// mbed TLS, the RSA operations the command makes).
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "tool/common/file_routines.h"
#include "tool/common/stage_aes.h"
#include "tool/handlers.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_bl33_size = 4 << 20;

// Runs one command in this process, its output lines sent to /dev/null.
int run_command(std::vector<std::string> args) {
    // The dispatcher receives an argv shaped like that of a real process, so the program name goes
    // in front and the command switch lands at index 1.
    args.insert(args.begin(), "tvn_encrypt_kvl");
    // The pointers lead into the strings held by args, so args must stay unchanged from here until
    // the dispatcher returns. That is why the insertion comes first.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null follows the convention of main, and args.size() does not count it.
    argv.push_back(nullptr);
    // Text already buffered for the real output has to leave before descriptor 1 is redirected, or
    // it would end up in /dev/null.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    int rc = tvn_dispatch(static_cast<int>(args.size()), argv.data());
    // The command's own buffered lines are pushed out while descriptor 1 still leads to /dev/null.
    // Flushed after the restore, they would appear among the benchmark results.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null_fd);
    close(saved);
    return rc;
}

// Turns a non-zero return code into an exception, so that a failed setup step stops the run before
// anything is timed on missing files.
void must(int rc, const char* what) {
    if (rc != 0)
        throw std::runtime_error(std::string("benchmark setup failed: ") + what);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::vector<uint8_t> bytes;
    must(tvn_read_file(path, bytes), path.c_str());
    return bytes;
}

// The content only has to be of the right length. rand() is not seeded here.
void write_random(const std::string& path, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(rand());
    must(tvn_write_output_file(path, bytes.data(), bytes.size(), false), path.c_str());
}

// Keys, stages and the unkeyed package, made once by the tool itself.
struct boot_fixture {
    std::string dir;
    // Both packages serve the crypto benchmarks as buffers of realistic size. They work on copies,
    // because the encryption is done in place.
    std::vector<uint8_t> keyed_package, unkeyed_package;
    tvn_rsa_owner user;
    uint8_t aes_key[32] = {};

    std::string file(const char* name) const { return dir + "/" + name; }

    // The steps depend on each other through files in dir: rsagen feeds keysig3, its keymax feeds
    // keybnd3, and the resulting user.pkg is needed by the keyed bootmk3. The stage files must
    // likewise exist before either package is built.
    boot_fixture() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char templ[] = "/tmp/tvn_boot_bench_XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = templ;
        for (const char* who : {"root", "user"})
            must(run_command({"--rsagen", "--keylen", "2048", "--exp", "0x10001", "--ned",
                              file(who) + ".ned", "--nex", file(who) + ".nex", "--nxd",
                              file(who) + ".nxd", "--txt", file(who) + ".txt", "--aes",
                              file(who) + ".aes"}),
                 "rsagen");
        must(run_command({"--keysig3", "--rkey1", file("root.ned"), "--ukey1", file("user.ned"),
                          "--skey", file("root.ned"), "--output", file("keymax")}),
             "keysig3");
        must(run_command({"--keybnd3", "--ukey", file("user.ned"), "--rootkeymax", file("keymax"),
                          "--aeskey", file("user.aes"), "--output", file("user.pkg")}),
             "keybnd3");
        write_random(file("bl2.bin"), 50000);
        write_random(file("bl30.bin"), 4000);
        write_random(file("bl33.bin"), k_bl33_size);
        must(run_command({"--bl2sig3", "--input", file("bl2.bin"), "--output", file("bl2.area")}),
             "bl2sig3");
        // BL30 passes through two commands, the output of bl30sig being the input of bl3sig3,
        // while BL33 goes through bl3sig3 alone.
        must(run_command({"--bl30sig", "--input", file("bl30.bin"), "--output", file("bl30.img")}),
             "bl30sig");
        must(run_command({"--bl3sig3", "--input", file("bl30.img"), "--type", "bl30", "--output",
                          file("bl30.stg")}),
             "bl3sig3");
        must(run_command({"--bl3sig3", "--input", file("bl33.bin"), "--type", "bl33", "--output",
                          file("bl33.stg")}),
             "bl3sig3");
        must(bootmk3_keyed(), "bootmk3");
        must(run_command({"--bootmk3", "--bl2", file("bl2.area"), "--bl30", file("bl30.stg"),
                          "--bl33", file("bl33.stg"), "--output", file("unkeyed.pkg")}),
             "bootmk3");
        keyed_package = read_all(file("keyed.pkg"));
        unkeyed_package = read_all(file("unkeyed.pkg"));
        // The RSA key and the AES key come from the same user.pkg that the timed commands are
        // given, so both sides of a ratio work with the same keys.
        must(tvn_kv_load_rsa_key_file(&user.ctx, file("user.pkg").c_str()), "key");
        must(tvn_aes_key_read(file("user.pkg").c_str(), aes_key), "AES key");
    }

    // Runs at program exit, as the fixture is a function-local static. A failed removal is only
    // reported.
    ~boot_fixture() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }

    int bootmk3_keyed() const {
        return run_command({"--bootmk3", "--bl2", file("bl2.area"), "--bl33", file("bl33.stg"),
                            "--userkey", file("user.pkg"), "--output", file("keyed.pkg")});
    }

    // Writes to a file of its own, so unkeyed.pkg stays the same input for each iteration.
    int bootsig3_enable() const {
        return run_command({"--bootsig3", "--input", file("unkeyed.pkg"), "--tvnuserkey",
                            file("user.pkg"), "--aeskey", "enable", "--output",
                            file("signed.pkg")});
    }
};

// Built on the first call. The benchmarks call it ahead of their timed loops, which keeps key
// generation and package building out of the measurements.
boot_fixture& fixture() {
    static boot_fixture f;
    return f;
}

void sha(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
    uint8_t digest[32];
    if (tvn_sha256(bytes.data() + at, n, digest) != 0)
        throw std::runtime_error("sha256");
    // The digest is otherwise unused; this keeps the compiler from treating the result as dead.
    benchmark::DoNotOptimize(digest);
}

// Encrypts n bytes in place, in calls of at most piece bytes: 8192 bytes with a piece of 2048 take
// four calls. The last call is shortened if n is no multiple of piece, and piece must not be zero
// or the loop would not advance.
void aes(std::vector<uint8_t>& bytes, size_t at, size_t n, size_t piece) {
    uint8_t material[tvn_aes_material_size] = {};
    memcpy(material, fixture().aes_key, 32);
    for (size_t done = 0; done < n; done += piece)
        if (tvn_aes_cbc_buffer(bytes.data() + at + done, std::min(piece, n - done), material,
                               tvn_aes_encrypt) != 0)
            throw std::runtime_error("aes");
}

// One signature as the tool makes it: the private operation, then the check.
void sign() {
    boot_fixture& f = fixture();
    uint8_t digest[32] = {1};
    uint8_t sig[512];
    if (tvn_rsa_sign_sha256(&f.user.ctx, digest, sig) != 0)
        throw std::runtime_error("sign");
}

// The upgrade signature's two raw private operations over 256-byte chunks.
void upgrade_block() {
    boot_fixture& f = fixture();
    uint8_t block[512] = {};
    for (size_t at = 0; at < sizeof block; at += 256)
        if (tvn_rsa_private(&f.user.ctx, block + at, block + at) != 0)
            throw std::runtime_error("private");
}

// The key package check's self-test of the user key, once per lookup: a
// 512-byte block through the private and the public operation, one
// key-length chunk at a time.
void key_self_test() {
    boot_fixture& f = fixture();
    // mbed TLS refuses an input that is not below the modulus. The leading zero byte keeps the
    // first chunk below it, and the second chunk is zero throughout. The public operation then
    // turns each chunk back into what it was.
    uint8_t block[512] = {0, 1, 2, 3};
    for (size_t at = 0; at < sizeof block; at += f.user.ctx.len)
        if (tvn_rsa_private(&f.user.ctx, block + at, block + at) != 0 ||
            tvn_rsa_public(&f.user.ctx, block + at, block + at) != 0)
            throw std::runtime_error("self-test");
}

void bm_bootmk3_keyed(benchmark::State& state) {
    boot_fixture& f = fixture();
    for (auto _ : state)
        if (f.bootmk3_keyed() != 0)
            state.SkipWithError("bootmk3 failed");
}

// FIP digest, signature and encryption; the upgrade signature's digest of
// the whole package and its private operations.
void bm_bootmk3_crypto(benchmark::State& state) {
    boot_fixture& f = fixture();
    // A private copy, since aes() overwrites its input and the fixture is shared. Later iterations
    // encrypt already encrypted bytes, which leaves the amount of work unchanged.
    std::vector<uint8_t> p = f.keyed_package;
    for (auto _ : state) {
        // This covers 16112 bytes, from 0x10010 up to 0x13F00, leaving out the first 16 and the
        // last 256 bytes of the 16 KiB block at 0x10000.
        sha(p, 0x10010, 0x4000 - 256 - 0x10);
        sign();
        aes(p, 0x10000, 0x4000, 0x4000);
        // The last 512 bytes are left out, as many as upgrade_block() works on. The unkeyed
        // package in the other crypto benchmark is hashed whole.
        sha(p, 0, p.size() - 512);
        upgrade_block();
    }
}

void bm_bootsig3_enable(benchmark::State& state) {
    boot_fixture& f = fixture();
    for (auto _ : state)
        if (f.bootsig3_enable() != 0)
            state.SkipWithError("bootsig3 failed");
}

// The key package check's two self-tests; BL2 area, BL30, BL33 and FIP
// block: each digest, signature and encryption; the upgrade signature over
// the re-signed package.
void bm_bootsig3_crypto(benchmark::State& state) {
    boot_fixture& f = fixture();
    std::vector<uint8_t> p = f.unkeyed_package;
    // BL33 is taken as whatever follows BL30, rounded down to whole 16-byte AES blocks, so a rest
    // of 100 bytes would count as 96. The package must be longer than 0x14000 + 8192 bytes or the
    // unsigned subtraction wraps; the 4 MiB BL33 sees to that.
    const size_t bl30 = 8192, bl33 = (p.size() - 0x14000 - bl30) / 16 * 16;
    for (auto _ : state) {
        key_self_test();
        key_self_test();
        sha(p, 0, 0x10000 - 2264 - 512);
        sign();
        aes(p, 0, 0x10000, 0x10000);
        sha(p, 0x14000, bl30);
        sign();
        // BL30 is encrypted in four calls of 2048 bytes, whereas the other parts take one call
        // each. The digest that follows therefore runs over the encrypted bytes.
        aes(p, 0x14000, bl30, 2048);
        sha(p, 0x14000, bl30);
        sha(p, 0x14000 + bl30, bl33);
        sign();
        aes(p, 0x14000 + bl30, bl33, bl33);
        sha(p, 0x10010, 0x4000 - 256 - 0x10);
        sign();
        aes(p, 0x10000, 0x4000, 0x4000);
        sha(p, 0, p.size());
        upgrade_block();
    }
}

// An empty list needs its own answer, because min_element would return end(), which must not be
// dereferenced.
double min_of(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// The constructor of k_registrar runs during static initialisation, so these benchmarks and their
// ratios are in place before main starts, without main naming them.
struct registrar {
    registrar() {
        for (auto* b : {benchmark::RegisterBenchmark("bm_bootmk3_keyed", bm_bootmk3_keyed),
                        benchmark::RegisterBenchmark("bm_bootmk3_crypto", bm_bootmk3_crypto),
                        benchmark::RegisterBenchmark("bm_bootsig3_enable", bm_bootsig3_enable),
                        benchmark::RegisterBenchmark("bm_bootsig3_crypto", bm_bootsig3_crypto)})
            b->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ComputeStatistics("min", min_of)
                ->DisplayAggregatesOnly(true);
        // The reporter's key is the function name, a slash and the arguments. These benchmarks
        // take no arguments, so their keys end in the slash.
        tvn_bench_ratios().push_back(
            {"bootmk3 keyed / its crypto", "bm_bootmk3_keyed/", "bm_bootmk3_crypto/"});
        tvn_bench_ratios().push_back({"bootsig3 --aeskey enable / its crypto",
                                      "bm_bootsig3_enable/", "bm_bootsig3_crypto/"});
    }
} k_registrar;

} // namespace
