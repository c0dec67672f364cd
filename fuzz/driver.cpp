// Stand-alone main of the fuzz entry points when they are not built with
// libFuzzer: runs the files named on the command line through the entry
// point, or (--smoke N SEED) N deterministic mutations of the built-in
// seeds, or (--write-seeds DIR) writes the seeds as a starting corpus.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "tool/common/fileio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// splitmix64: a fixed sequence per seed, so that a failing run repeats.
struct mutation_rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Returns a value from 0 to n - 1, and 0 for n = 0, which avoids a division by zero on empty
    // buffers. Callers that index with the result must still rule out the empty case.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Mostly edge values for length and count fields: zero, one, the largest 32-bit value, and both
// sides of the signed limit.
constexpr uint32_t k_stomp_values[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 136, 137, 256, 1, 0x80000000u};

// Writes the low width bytes of v in little-endian order and stops at the end of the buffer. A
// place beyond the end changes nothing, which matters because the field offsets describe the
// unmutated seed and an earlier truncation may have cut them off.
void stomp(std::vector<uint8_t>& b, size_t at, uint32_t v, size_t width) {
    for (size_t i = 0; i < width && at + i < b.size(); ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Applies one of six equally likely changes. The order of the draws from rng is part of the
// sequence, so adding or moving one changes what a given seed number replays.
void mutate_once(std::vector<uint8_t>& b, const tvn_fuzz_seed& seed, mutation_rng& rng) {
    switch (rng.below(6)) {
    case 0: // bit flips
        for (size_t n = 1 + rng.below(4); n > 0 && !b.empty(); --n)
            b[rng.below(b.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
    case 1: // truncation
        // The new length can be anything from zero to the current size, so empty inputs occur as
        // well.
        b.resize(rng.below(b.size() + 1));
        break;
    case 2:   // a known length or count field
    case 3: { // any place
        size_t at = 0;
        // Both cases share this code. If the seed lists fields, one of them is chosen with a
        // chance of 3/4 times 1/2, or 3 in 8; otherwise the place is random.
        if (rng.below(4) != 3 && !seed.fields.empty() && rng.below(2) == 0)
            at = seed.fields[rng.below(seed.fields.size())];
        else
            at = rng.below(b.size());
        size_t width = size_t{1} << rng.below(3); // 1, 2 or 4 bytes
        stomp(b, at, k_stomp_values[rng.below(std::size(k_stomp_values))], width);
        break;
    }
    case 4: // bytes added at the end
        for (size_t n = 1 + rng.below(64); n > 0; --n)
            b.push_back(static_cast<uint8_t>(rng.next()));
        break;
    default: // a run of bytes overwritten
        if (!b.empty()) {
            size_t at = rng.below(b.size());
            size_t n = 1 + rng.below(32);
            // Half of the runs are filled with 0xFF, the others with one random byte.
            uint8_t v = rng.below(2) == 0 ? 0xFF : static_cast<uint8_t>(rng.next());
            for (size_t i = at; i < b.size() && i < at + n; ++i)
                b[i] = v;
        }
        break;
    }
}

// Runs the seeds unchanged first, then count mutated copies. A fault ends the process inside the
// entry point, so reaching the final line means that none occurred.
int run_smoke(unsigned long count, unsigned long seed_number) {
    std::vector<tvn_fuzz_seed> seeds;
    tvn_fuzz_seeds(seeds);
    if (seeds.empty()) {
        fprintf(stderr, "no seeds\n");
        return 1;
    }
    for (const tvn_fuzz_seed& s : seeds)
        LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
    mutation_rng rng{seed_number};
    for (unsigned long i = 0; i < count; ++i) {
        const tvn_fuzz_seed& s = seeds[rng.below(seeds.size())];
        std::vector<uint8_t> b = s.bytes;
        // One to three changes are stacked on a fresh copy, leaving the seed itself intact for
        // later rounds.
        for (size_t n = 1 + rng.below(3); n > 0; --n)
            mutate_once(b, s, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    printf("%zu seeds, %lu mutations: no fault\n", seeds.size(), count);
    return 0;
}

int write_seeds(const char* dir) {
    std::vector<tvn_fuzz_seed> seeds;
    tvn_fuzz_seeds(seeds);
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::string name = std::string(dir) + "/seed-" + std::to_string(i);
        // Seeds carry private keys.
        if (tvn_write_output_file(name, seeds[i].bytes.data(), seeds[i].bytes.size(), true) != 0) {
            fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    printf("%zu seeds written to %s\n", seeds.size(), dir);
    return 0;
}

// Accepts a decimal number only if it takes up the whole text, so "12x" and an empty string fail.
// On failure *out keeps its value.
bool parse_number(const char* text, unsigned long* out) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

} // namespace

// Returns 2 for wrong usage and 1 for a file or seed that could not be handled.
int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--smoke") == 0) {
        unsigned long count = 0, seed_number = 0;
        if (!parse_number(argv[2], &count) || !parse_number(argv[3], &seed_number)) {
            fprintf(stderr, "usage: %s --smoke COUNT SEED\n", argv[0]);
            return 2;
        }
        return run_smoke(count, seed_number);
    }
    if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0)
        return write_seeds(argv[2]);
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE... | --smoke COUNT SEED | --write-seeds DIR\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<uint8_t> input;
        if (tvn_read_file(argv[i], input) != tvn_read_ok) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        printf("%s: done\n", argv[i]);
    }
    return 0;
}
