// efsgen and efsgen3: the eFuse pattern of a user key package or a signed
// key matrix, built and protected in memory.
#include "tool/efuse/efuse_gen.h"

#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/efuse/efuse_protect.h"
#include "tool/efuse/internal_key.h"
#include "tool/handlers.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_package.h"

#include <cstring>
#include <string>

namespace {

// The same fault has different codes by route: a key matrix of the wrong size gives 15812 when an
// AES key is named too, and 15784 when it stands alone.
constexpr int k_code_no_source = 15803;
constexpr int k_code_rkm_size = 15784;
constexpr int k_code_rkm_open = 15788;
constexpr int k_code_rkm_aes_size = 15812;
constexpr int k_code_aes_size = 15816;
constexpr int k_code_rkm_aes_open = 15821;
constexpr int k_code_aes_open = 15831;
constexpr int k_code_package_open = 15848;
constexpr int k_code_m4_open = 15880;
constexpr int k_code_output = 15917;

// The always bits go into every pattern and the others are ORed on top without overlapping. With
// all sources present feature byte 0 becomes 0x05 | 0x0A | 0x10 | 0x20 = 0x3F, byte 2 becomes 0x2C
// and byte 3 becomes 0xF0.
constexpr uint8_t k_feature0_always = 0x05;
constexpr uint8_t k_feature1_always = 0x07;
constexpr uint8_t k_feature3_always = 0x30;
constexpr uint8_t k_feature0_aes = 0x0A;
constexpr uint8_t k_feature2_aes = 0x0C;
constexpr uint8_t k_feature0_m4_hash = 0x10;
constexpr uint8_t k_feature3_m4_hash = 0xC0;
constexpr uint8_t k_feature0_m4_aes = 0x20;
constexpr uint8_t k_feature2_m4_aes = 0x20;

// Slots follow the row order of k_options, and k_option_slots sizes the array that tvn_efuse_gen
// passes to the parser, so a new option needs a change in both places.
enum : int {
    k_opt_tvnuserkey = 0,
    k_opt_rootkeymax = 1,
    k_opt_aeskey = 2,
    k_opt_output = 3,
    k_opt_debug = 4,
    k_opt_level = 5,
    k_opt_m4tvnuserkey = 6,
    k_option_slots = 7,
};

const struct option k_options[] = {
    {"tvnuserkey", required_argument, nullptr, '0'},
    {"rootkeymax", required_argument, nullptr, '1'},
    {"aeskey", required_argument, nullptr, '2'},
    {"output", required_argument, nullptr, '3'},
    {"debug", required_argument, nullptr, '4'},
    {"level", required_argument, nullptr, '5'},
    {"m4tvnuserkey", required_argument, nullptr, '6'},
    {nullptr, 0, nullptr, 0},
};

// What one package or key matrix gives the pattern.
struct key_source {
    uint8_t matrix[tvn_signed_key_matrix_size] = {};
    uint8_t aes_key[tvn_aes_key_size] = {};
    uint8_t root_hash[tvn_efuse_hash_size] = {};
    // Tells a key that was loaded from the zero-filled default; without it a lone key matrix would
    // set the AES feature bits.
    bool has_aes = false;
    key_source() = default;
    key_source(const key_source&) = delete;
    key_source& operator=(const key_source&) = delete;
    ~key_source() { tvn_wipe(aes_key, sizeof aes_key); }
};

// A null path or a file whose size cannot be had counts as a mismatch, so callers report both with
// their size code.
bool has_size(const char* path, int64_t size) {
    int64_t actual = 0;
    return path != nullptr && tvn_file_size(path, &actual) == 0 && actual == size;
}

// The signed key matrix and the AES key of a package, which must be one of
// the current scheme.
int read_package(const char* path, key_source& src, int open_code) {
    tvn_secret_bytes package;
    // The size is tested again on the bytes actually read, because the callers' has_size looked at
    // the file earlier and the copies below rely on fixed offsets.
    if (tvn_read_file(path, package.bytes, tvn_user_key_package_size) != tvn_read_ok ||
        package.bytes.size() != tvn_key_package_size)
        return open_code;
    std::memcpy(src.matrix, package.bytes.data() + tvn_key_package_key_matrix, sizeof src.matrix);
    std::memcpy(src.aes_key, package.bytes.data() + tvn_key_package_aes_key, sizeof src.aes_key);
    src.has_aes = true;
    // The check comes after src is filled, so on a nonzero result src already holds key material
    // and the caller must not go on to use it.
    return tvn_key_blob_check(path, 1);
}

// Succeeds only if the file holds exactly size bytes, so out is either filled completely or left
// untouched. The temporary buffer is wiped, since the file may be an AES key.
int read_exact_file(const char* path, uint8_t* out, size_t size) {
    tvn_secret_bytes file;
    if (tvn_read_file(path, file.bytes, static_cast<int64_t>(size)) != tvn_read_ok ||
        file.bytes.size() != size)
        return -1;
    std::memcpy(out, file.bytes.data(), size);
    return 0;
}

// Sources a to d: the package, else the key matrix with an AES key file,
// else the key matrix alone. A source that is named must be usable.
int choose_source(const char** options, key_source& src, std::string& base) {
    const char* package = options[k_opt_tvnuserkey];
    const char* matrix = options[k_opt_rootkeymax];
    const char* aeskey = options[k_opt_aeskey];
    // A named package wins outright: rootkeymax and aeskey are then not read, and a package of the
    // wrong size fails here instead of falling back to them.
    if (package != nullptr) {
        if (!has_size(package, tvn_user_key_package_size))
            return k_code_no_source;
        base = package;
        return read_package(package, src, k_code_package_open);
    }
    // An AES key alone is no source, since the root key hash has to come from a matrix.
    if (matrix == nullptr || !tvn_exists(matrix))
        return k_code_no_source;
    base = matrix;
    if (aeskey != nullptr) {
        // A named key that is not there would drop the AES key unseen.
        if (!tvn_exists(aeskey))
            return k_code_aes_open;
        // Sizes are tested before the reads so that a wrong size and a failed read get different
        // codes. If both files have the wrong size, the matrix is the one reported.
        if (!has_size(matrix, tvn_signed_key_matrix_size))
            return k_code_rkm_aes_size;
        if (!has_size(aeskey, tvn_aes_key_file_size))
            return k_code_aes_size;
        if (read_exact_file(matrix, src.matrix, sizeof src.matrix) != 0)
            return k_code_rkm_aes_open;
        if (read_exact_file(aeskey, src.aes_key, sizeof src.aes_key) != 0)
            return k_code_aes_open;
        src.has_aes = true;
        return 0;
    }
    if (!has_size(matrix, tvn_signed_key_matrix_size))
        return k_code_rkm_size;
    if (read_exact_file(matrix, src.matrix, sizeof src.matrix) != 0)
        return k_code_rkm_open;
    return 0;
}

// Also derives the root key hash, which for the first source is left to tvn_efuse_gen because that
// one may be a bare matrix. A missing path, a wrong size and a failed read all give 15880; other
// failures keep the code of the called check.
int read_m4_package(const char* path, key_source& m4) {
    if (!has_size(path, tvn_user_key_package_size))
        return k_code_m4_open;
    int rc = read_package(path, m4, k_code_m4_open);
    if (rc != 0)
        return rc;
    return tvn_load_sha2_from_keymax(m4.matrix, sizeof m4.matrix, m4.root_hash, tvn_kmx_half_root);
}

// Writing over an input would destroy it (a package holds a private key;
// the internal key file protects every pattern).
bool names_an_input(const std::string& name, const char** options) {
    if (tvn_is_internal_key_file(name))
        return true;
    // Covers all four input options, including those choose_source passed over because a package
    // was named, so an ignored file is not overwritten either.
    for (int k : {k_opt_tvnuserkey, k_opt_rootkeymax, k_opt_aeskey, k_opt_m4tvnuserkey})
        if (options[k] != nullptr && tvn_same_file(name, options[k]))
            return true;
    return false;
}

// The plain pattern, protected to the output; with debug, also in the
// clear to "<output>.debug". Nothing appears unless both are written.
int write_pattern(const std::string& output, const uint8_t* pattern, bool debug) {
    tvn_output_set set;
    FILE* out = tvn_output_create(set, output, false);
    if (out == nullptr)
        return k_code_output;
    // The clear copy is created with the secret flag set, unlike the protected output. Returning
    // early from here on skips the commit, so neither file appears.
    if (debug) {
        FILE* copy = tvn_output_create(set, output + ".debug", true);
        if (copy == nullptr || tvn_write_exact(copy, pattern, tvn_efuse_pattern_size) != 0)
            return tvn_efuse_copy_failed;
    }
    std::vector<uint8_t> protected_pattern;
    // The null argument means no AES key is supplied for this protection step; the AES key inside
    // the pattern is only payload here.
    int rc =
        tvn_efuse_protect_internal(pattern, tvn_efuse_pattern_size, nullptr, protected_pattern);
    if (rc != 0)
        return rc;
    if (tvn_write_exact(out, protected_pattern.data(), protected_pattern.size()) != 0)
        return k_code_output;
    return tvn_outputs_commit(set) == 0 ? 0 : k_code_output;
}

} // namespace

void tvn_efuse_gen_pattern(const tvn_efuse_sources& sources, uint8_t pattern[512]) {
    // Clearing must come first: unwritten bytes have to be zero, and the feature bytes below are
    // built up with OR.
    std::memset(pattern, 0, tvn_efuse_pattern_size);
    pattern[tvn_efuse_feature0_offset] = k_feature0_always;
    pattern[tvn_efuse_feature1_offset] = k_feature1_always;
    pattern[tvn_efuse_feature3_offset] = k_feature3_always;
    if (sources.root_hash != nullptr)
        std::memcpy(pattern + tvn_efuse_root_hash_offset, sources.root_hash, tvn_efuse_hash_size);
    if (sources.aes_key != nullptr) {
        std::memcpy(pattern + tvn_efuse_aes_key_offset, sources.aes_key, tvn_aes_key_size);
        pattern[tvn_efuse_feature0_offset] |= k_feature0_aes;
        pattern[tvn_efuse_feature2_offset] |= k_feature2_aes;
    }
    // The two hashes are adjacent: the first fills bytes 320 to 351 and this one starts at 352.
    if (sources.m4_root_hash != nullptr) {
        std::memcpy(pattern + tvn_efuse_m4_root_hash_offset, sources.m4_root_hash,
                    tvn_efuse_hash_size);
        pattern[tvn_efuse_feature0_offset] |= k_feature0_m4_hash;
        pattern[tvn_efuse_feature3_offset] |= k_feature3_m4_hash;
    }
    if (sources.m4_aes_key != nullptr) {
        // Only the first 16 of the key's 32 bytes are taken, filling bytes 80 to 95.
        std::memcpy(pattern + tvn_efuse_m4_aes_key_offset, sources.m4_aes_key,
                    tvn_efuse_m4_aes_key_size);
        pattern[tvn_efuse_feature0_offset] |= k_feature0_m4_aes;
        pattern[tvn_efuse_feature2_offset] |= k_feature2_m4_aes;
    }
}

// Gathers and checks all inputs, settles the output names, and only then builds the pattern in
// memory and writes it, so a bad argument is reported before any output is created. Returns 0, -1
// for bad options, or the code of the step that failed.
int tvn_efuse_gen(int argc, char** argv) {
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;

    key_source src;
    std::string base;
    int rc = choose_source(options, src, base);
    if (rc != 0)
        return rc;
    rc = tvn_load_sha2_from_keymax(src.matrix, sizeof src.matrix, src.root_hash, tvn_kmx_half_root);
    if (rc != 0)
        return rc;

    key_source m4;
    const char* m4_path = options[k_opt_m4tvnuserkey];
    if (m4_path != nullptr) {
        rc = read_m4_package(m4_path, m4);
        if (rc != 0)
            return rc;
    }

    // The default name extends the package path, or the matrix path when there is no package, so
    // "a.bin" gives "a.bin.efuse".
    const std::string output =
        options[k_opt_output] != nullptr ? options[k_opt_output] : base + ".efuse";
    // Only the exact word "enable" turns the clear copy on; any other value is accepted and means
    // off.
    const bool debug =
        options[k_opt_debug] != nullptr && std::strcmp(options[k_opt_debug], "enable") == 0;
    // The debug name is tested as well because it is derived from the output and could match an
    // input even when the output does not.
    if (names_an_input(output, options) || (debug && names_an_input(output + ".debug", options)))
        return k_code_output;

    // This holds pointers into src and m4, not copies, so both must outlive the call to
    // tvn_efuse_gen_pattern.
    tvn_efuse_sources sources;
    sources.root_hash = src.root_hash;
    sources.aes_key = src.has_aes ? src.aes_key : nullptr;
    if (m4_path != nullptr) {
        sources.m4_root_hash = m4.root_hash;
        sources.m4_aes_key = m4.aes_key;
    }
    uint8_t pattern[tvn_efuse_pattern_size];
    // The pattern carries AES keys in the clear, so it is wiped on return whether or not the write
    // succeeds.
    tvn_wipe_guard wipe_pattern{pattern, sizeof pattern};
    tvn_efuse_gen_pattern(sources, pattern);
    return write_pattern(output, pattern, debug);
}

int tvn_efuse_gen_v3(int argc, char** argv) {
    // optind is getopt's global scan position; 2 puts it past argv[0] and argv[1]. It has to be
    // set before tvn_efuse_gen parses the options.
    optind = 2;
    return tvn_efuse_gen(argc, argv);
}
