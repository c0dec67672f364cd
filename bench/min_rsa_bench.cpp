// Signature check speed of the minimal verifier against the crypto
// library's PKCS#1 v1.5 verification, on the same keys and signatures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "bench/bench_ratio.h"
#include "min_rsa/min_rsa.h"
#include "tests/verifier_key.h"

namespace {

// One key in the two forms the verifiers need, the library's context and the minimal verifier's
// own layout, with one digest and signature shared by both.
struct bench_key {
    mbedtls_rsa_context rsa;
    std::vector<uint8_t> verifier_key;
    uint8_t digest[32];
    std::vector<uint8_t> signature;
};

// Makes a key on the first request for a size and returns the stored one afterwards, so both
// benchmarks of a size verify the same signature. References stay valid when other sizes are
// added, as std::map does not move its elements.
bench_key& key_of_size(unsigned bits) {
    static std::map<unsigned, bench_key> keys;
    auto it = keys.find(bits);
    if (it != keys.end())
        return it->second;
    bench_key& k = keys[bits];
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_rsa_init(&k.rsa, MBEDTLS_RSA_PKCS_V15, 0);
    const unsigned char pers[] = "min_rsa_bench";
    const unsigned char msg[] = "benchmark message";
    // The chain stops at the first failure, so no key is generated from an unseeded generator. The
    // "- 1" leaves out the terminating zero of each string.
    bool ok =
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof pers - 1) == 0 &&
        mbedtls_rsa_gen_key(&k.rsa, mbedtls_ctr_drbg_random, &drbg, bits, 65537) == 0 &&
        mbedtls_sha256_ret(msg, sizeof msg - 1, k.digest, 0) == 0;
    // The signature is as long as the modulus, 256 bytes for 2048 bits, and the buffer must have
    // that size before the signing writes into it.
    k.signature.resize(bits / 8);
    ok = ok && mbedtls_rsa_pkcs1_sign(&k.rsa, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_RSA_PRIVATE,
                                      MBEDTLS_MD_SHA256, 32, k.digest, k.signature.data()) == 0;
    // Both contexts are released ahead of the check of ok, so the throwing path frees them too.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    if (!ok)
        throw std::runtime_error("cannot make benchmark key");
    k.verifier_key = tvn_test_verifier_key(k.rsa.N, k.rsa.E);
    return k;
}

void bm_min_rsa_verify(benchmark::State& state) {
    bench_key& k = key_of_size(static_cast<unsigned>(state.range(0)));
    // A 4096-bit number takes 128 words of 32 bits, so this has room for three numbers of the
    // largest size registered below. A larger key size would call for a larger array.
    uint32_t workspace[3 * 128];
    for (auto _ : state) {
        int ok = rsa_verify(k.verifier_key.data(), k.signature.data(), k.digest, workspace);
        benchmark::DoNotOptimize(ok);
        // rsa_verify reports a good signature with 1, the library call in the next benchmark with
        // 0.
        if (ok != 1)
            state.SkipWithError("rsa_verify refused a good signature");
    }
}

void bm_mbedtls_verify(benchmark::State& state) {
    bench_key& k = key_of_size(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        // No random generator is passed, since the public operation needs none.
        int rc = mbedtls_rsa_pkcs1_verify(&k.rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                          MBEDTLS_MD_SHA256, 32, k.digest, k.signature.data());
        benchmark::DoNotOptimize(rc);
        if (rc != 0)
            state.SkipWithError("mbedtls_rsa_pkcs1_verify refused a good signature");
    }
}

double min_of(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Both sides of one size run back to back, each repeated; the ratio uses
// the fastest repetition of each, the least disturbed by other load on the
// machine.
void register_benchmarks() {
    for (int bits : {2048, 4096}) {
        // Arg(bits) is what state.range(0) returns, and it also becomes the part after the slash
        // in the reporter's key, as in "bm_min_rsa_verify/2048". main looks the times up under
        // that name.
        for (auto* b : {benchmark::RegisterBenchmark("bm_min_rsa_verify", bm_min_rsa_verify),
                        benchmark::RegisterBenchmark("bm_mbedtls_verify", bm_mbedtls_verify)})
            b->Arg(bits)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ComputeStatistics("min", min_of)
                ->DisplayAggregatesOnly(true);
    }
}

// Console output as usual, plus the "min" aggregate of every benchmark
// kept for the ratio lines.
struct ratio_reporter : benchmark::ConsoleReporter {
    // Filled by ReportRuns and read by main once the benchmarks have run. Both maps receive their
    // entries together, so a key in one is also in the other.
    std::map<std::string, double> times, cpu_times;
    // Picks out the aggregate that ComputeStatistics("min", ...) adds, then lets the base class
    // print as usual. Runs that ended in an error are passed over, so their benchmark gets no
    // entry and its ratio line is left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "min") {
                const std::string key = run.run_name.function_name + "/" + run.run_name.args;
                // The adjusted time is per iteration and in the benchmark's own unit, so a ratio
                // is meaningful only if both sides were registered with the same unit.
                times[key] = run.GetAdjustedRealTime();
                cpu_times[key] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// A function-local static is created on first use, so a static constructor in another bench file
// can add its ratios regardless of initialisation order.
std::vector<tvn_bench_ratio>& tvn_bench_ratios() {
    static std::vector<tvn_bench_ratio> ratios;
    return ratios;
}

int main(int argc, char** argv) {
    register_benchmarks();
    // Initialize removes the options it knows from argv, and what is left over is then reported as
    // unrecognised.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* bits : {"2048", "4096"}) {
        auto mine = reporter.times.find(std::string("bm_min_rsa_verify/") + bits);
        auto lib = reporter.times.find(std::string("bm_mbedtls_verify/") + bits);
        // Either side can be absent, for instance when a filter option selected only some
        // benchmarks. The test for a positive divisor also covers a minimum of 0.0.
        if (mine != reporter.times.end() && lib != reporter.times.end() && lib->second > 0)
            printf("ratio rsa_verify / mbedtls_rsa_pkcs1_verify at %s bits: %.2f\n", bits,
                   mine->second / lib->second);
    }
    for (const tvn_bench_ratio& r : tvn_bench_ratios()) {
        auto mine = reporter.times.find(r.benchmark);
        auto base = reporter.times.find(r.baseline);
        // Finding both keys in times is enough for the CPU times as well, so the [] lookups below
        // do not insert new entries.
        if (mine != reporter.times.end() && base != reporter.times.end() && base->second > 0)
            printf("ratio %s: %.2f (CPU time %.2f)\n", r.label.c_str(), mine->second / base->second,
                   reporter.cpu_times[r.benchmark] / reporter.cpu_times[r.baseline]);
    }
    benchmark::Shutdown();
    return 0;
}
