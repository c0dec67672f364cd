// bl2sig and bl2sig3: sign a BL2 image into the 64 KB BL2 area.
#include "tool/stages/bl2_sig.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/keys/key_package.h"
#include "tool/keys/key_sig.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/stages/signed_image.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Builds the BL2 area from a random lead, the signed key matrix when keys are given, and a signed
// image around the payload. The command handlers parse their arguments into an array indexed by
// option number and pass it to bl2_sig_file, which settles the sector skip and output name, reads
// the input and writes the result. The in-memory entry points take the input as bytes instead, and
// both ways meet in bl2_sig_area. A table of result codes travels down with the options, so the
// same steps can report different numbers for each entry point.
const struct option tvn_bl2_sig_options[] = {
    {"input", required_argument, nullptr, '0'},   {"tvnuserkey", required_argument, nullptr, '1'},
    {"userkey", required_argument, nullptr, '2'}, {"keymax", required_argument, nullptr, '3'},
    {"aeskey", required_argument, nullptr, '4'},  {"output", required_argument, nullptr, '5'},
    {"efuse", required_argument, nullptr, '6'},   {"skipsector", required_argument, nullptr, '7'},
    {"level", required_argument, nullptr, '8'},   {nullptr, 0, nullptr, 0},
};

namespace {

// Values go to the members of tvn_stage_sig_codes by position, so both tables must follow its
// member order.
constexpr tvn_stage_sig_codes k_codes_v3 = {16580, 16614, 16646, 16666, 16676, 16694,
                                            16702, 16756, 16731, 16938, 16944, 16981};
constexpr tvn_stage_sig_codes k_codes = {17041, 17075, 17107, 17127, 17137, 17155,
                                         17163, 17216, 17192, 17396, 17402, 17438};

constexpr int k_code_bl2sig_args = 18089;
constexpr int k_code_bl2sig_package_args = 18109;
constexpr int k_code_bl2sig3_args = 17991;
constexpr int k_code_bl2sig3_input = 18011;
constexpr int k_min_argc = 4;
constexpr int k_min_package_argc = 6;

// Fields of the signed-image header at 16 that tell an input signed before.
constexpr size_t k_resign_magic = 16;
constexpr size_t k_resign_total = 20;
constexpr size_t k_resign_hash_start = 44;
constexpr size_t k_resign_hashed_size = 60;
constexpr uint8_t k_magic[4] = {'@', 'T', 'V', 'N'};

// Besides the magic, the sizes must agree: a total of 2248 fits a hash start of 1832 and a hashed
// size of 416. The sum is taken in 64 bits, so large fields cannot wrap around to a matching
// total. The length test covers the last field read, which ends at byte 64.
bool is_signed_input(const std::vector<uint8_t>& input) {
    if (input.size() < k_resign_hashed_size + 4)
        return false;
    const uint8_t* p = input.data();
    return memcmp(p + k_resign_magic, k_magic, sizeof k_magic) == 0 &&
           static_cast<uint64_t>(get_u32_le(p + k_resign_total)) ==
               static_cast<uint64_t>(get_u32_le(p + k_resign_hash_start)) +
                   get_u32_le(p + k_resign_hashed_size);
}

// The keyed inputs: the signed key matrix and the bytes of the signing key.
struct keyed_inputs {
    std::vector<uint8_t> matrix;
    tvn_secret_bytes key_file;
};

// Indexes the matrix without a length check, so callers must have settled its size first, as
// read_keyed_inputs does on both of its roads.
bool signer_words_ok(const std::vector<uint8_t>& matrix) {
    uint8_t words = matrix[tvn_signed_key_matrix_signer_words];
    return words == 32 || words == 64 || words == 128;
}

// In the worker's order: the key matrix and its signer's word count, then
// the user key.
int read_keyed_inputs(const char** options, const tvn_stage_sig_codes& c, keyed_inputs& in) {
    // A package wins over separate key files: when it is given, keymax and userkey are not read.
    const char* package = options[tvn_bl2_opt_tvnuserkey];
    if (package != nullptr) {
        int rc = tvn_read_file(package, in.key_file.bytes, tvn_key_package_size);
        if (rc == tvn_read_too_large)
            return c.package_size;
        if (rc != tvn_read_ok)
            return c.package_open;
        // The read limit catches only a file that is too long; a short one is caught here, before
        // the matrix is copied out of it.
        if (in.key_file.bytes.size() != tvn_key_package_size)
            return c.package_size;
        // The matrix is a copy, while key_file keeps the whole package, which later goes to the
        // image builder as the key file.
        const uint8_t* m = in.key_file.bytes.data() + tvn_key_package_key_matrix;
        in.matrix.assign(m, m + tvn_signed_key_matrix_size);
        return signer_words_ok(in.matrix) ? 0 : c.signer_words;
    }
    int rc = tvn_read_file(options[tvn_bl2_opt_keymax], in.matrix, tvn_signed_key_matrix_size);
    if (rc == tvn_read_too_large)
        return c.matrix_size;
    if (rc != tvn_read_ok)
        return c.matrix_open;
    if (in.matrix.size() != tvn_signed_key_matrix_size)
        return c.matrix_size;
    if (!signer_words_ok(in.matrix))
        return c.signer_words;
    // A user key that cannot be read does not load.
    if (tvn_key_file_read(options[tvn_bl2_opt_userkey], in.key_file) != 0)
        return c.build;
    return 0;
}

// Only a failure of the signing step keeps a code of its own; every other kind counts as a build
// failure.
int map_build_failure(int kind, const tvn_stage_sig_codes& c) {
    return kind == tvn_sig_build_sign ? c.sign : c.build;
}

int bl2_sig_area(const char** options, const tvn_stage_sig_codes& c, uint32_t sector_skip,
                 const std::vector<uint8_t>& input, std::vector<uint8_t>& area) {
    int rc = tvn_stage_sig_assemble(options, c, sector_skip,
                                    tvn_stage_sig_payload(input, tvn_bl2_payload_size), area);
    // The parts must fill the area exactly. A sum that is too short or too long counts as a build
    // failure, and the area is emptied so that the caller gets no partial result.
    if (rc == 0 && area.size() != tvn_bl2_area_size)
        rc = c.build;
    if (rc != 0)
        area.clear();
    return rc;
}

int bl2_sig_bytes(const char** options, const tvn_stage_sig_codes& c,
                  const std::vector<uint8_t>& input, std::vector<uint8_t>& area) {
    // Emptied here as well, because a refused sector skip returns before bl2_sig_area can do it.
    area.clear();
    uint32_t sector_skip = 0;
    int rc = tvn_stage_sig_sector_skip(options, c, &sector_skip);
    if (rc != 0)
        return rc;
    return bl2_sig_area(options, c, sector_skip, input, area);
}

int bl2_sig_file(const char** options, const tvn_stage_sig_codes& c) {
    uint32_t sector_skip = 0;
    std::string output;
    int rc = tvn_stage_sig_prepare(options, c, &sector_skip, &output);
    if (rc != 0)
        return rc;
    const char* input = options[tvn_bl2_opt_input];
    // Signing in place is by design; writing over a key input is not.
    if (tvn_stage_sig_output_is_key(output, options))
        return c.io;
    // The input is held in memory before the output is written, which is what lets both be the
    // same file. Bytes beyond the area size are not asked for, so the tail of a longer file plays
    // no part.
    std::vector<uint8_t> input_bytes;
    if (tvn_read_file_prefix(input, input_bytes, tvn_bl2_area_size) != tvn_read_ok)
        return c.io;

    std::vector<uint8_t> area;
    rc = bl2_sig_area(options, c, sector_skip, input_bytes, area);
    if (rc != 0)
        return rc;
    // Reached only with a complete area, so a failed signing leaves an existing output file as it
    // was.
    if (tvn_write_output_file(output, area.data(), area.size(), false) != 0)
        return c.io;
    return 0;
}

bool named_files_exist(const char** options) {
    // The option numbers also index tvn_bl2_sig_options for the name in the message, so that table
    // must stay in option order. Options not given are passed over here.
    static const int k_files[] = {tvn_bl2_opt_input, tvn_bl2_opt_tvnuserkey, tvn_bl2_opt_userkey,
                                  tvn_bl2_opt_keymax};
    for (int i : k_files) {
        if (options[i] != nullptr && !tvn_exists(options[i])) {
            printf("tvn log: error! Illegal [%s] %s\n", tvn_bl2_sig_options[i].name, options[i]);
            return false;
        }
    }
    return true;
}

} // namespace

// A userkey or a keymax on its own does not make the run keyed; it then takes the unkeyed road.
bool tvn_stage_sig_keyed(const char** options) {
    return options[tvn_bl2_opt_tvnuserkey] != nullptr ||
           (options[tvn_bl2_opt_userkey] != nullptr && options[tvn_bl2_opt_keymax] != nullptr);
}

int tvn_stage_sig_sector_skip(const char** options, const tvn_stage_sig_codes& c, uint32_t* skip) {
    // Read as a leading hexadecimal number: no digits count as 0.
    uint64_t k = tvn_leading_hex(options[tvn_bl2_opt_skipsector]);
    // Limited while still 64 bits wide: cast first, a value of 100000000 hex would turn into 0 and
    // pass as no skip.
    if (k > tvn_sig_image_max_sector_skip)
        k = tvn_sig_image_max_sector_skip;
    // A keyed area has no room for a skip, so a nonzero one is refused rather than ignored. The
    // caller's value is left unset in that case.
    if (tvn_stage_sig_keyed(options) && k != 0)
        return c.keyed_skip;
    *skip = static_cast<uint32_t>(k);
    return 0;
}

// The input comes first because the default output name is made from it: bl2.bin gives
// bl2.bin.encrypt with keys and bl2.bin.pkg without.
int tvn_stage_sig_prepare(const char** options, const tvn_stage_sig_codes& c, uint32_t* skip,
                          std::string* output) {
    const char* input = options[tvn_bl2_opt_input];
    if (input == nullptr)
        return c.no_input;
    int rc = tvn_stage_sig_sector_skip(options, c, skip);
    if (rc != 0)
        return rc;
    *output = options[tvn_bl2_opt_output] != nullptr
                  ? options[tvn_bl2_opt_output]
                  : std::string(input) + (tvn_stage_sig_keyed(options) ? ".encrypt" : ".pkg");
    return 0;
}

// Looks at all three key options, including a userkey or keymax that a package makes unused, so
// those files are not overwritten either.
bool tvn_stage_sig_output_is_key(const std::string& output, const char** options) {
    for (int i : {tvn_bl2_opt_tvnuserkey, tvn_bl2_opt_userkey, tvn_bl2_opt_keymax})
        if (options[i] != nullptr && tvn_same_file(output, options[i]))
            return true;
    return false;
}

// Gives exactly length bytes. With a length of 100, an input of 60 bytes is followed by 40 zeros
// and one of 150 is cut. For an input signed before, the copy starts at the resign offset, so the
// old header is not signed again as payload.
std::vector<uint8_t> tvn_stage_sig_payload(const std::vector<uint8_t>& input, size_t length) {
    std::vector<uint8_t> payload(length, 0);
    size_t from = is_signed_input(input) ? tvn_stage_sig_resign_offset : 0;
    // Without this test the unsigned subtraction would wrap for an input that ends before the
    // offset; such an input, like an empty one, gives a payload of zeros.
    if (input.size() > from) {
        size_t n = input.size() - from;
        memcpy(payload.data(), input.data() + from, n < length ? n : length);
    }
    return payload;
}

int tvn_stage_sig_assemble(const char** options, const tvn_stage_sig_codes& c, uint32_t sector_skip,
                           const std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
    out.clear();
    const bool keyed = tvn_stage_sig_keyed(options);
    uint8_t lead[tvn_bl2_area_lead];
    if (tvn_random_bytes(lead, sizeof lead) != 0)
        return c.io;

    // Must live until the build is done, since params holds plain pointers into it.
    keyed_inputs keys;
    if (keyed) {
        int rc = read_keyed_inputs(options, c, keys);
        if (rc != 0)
            return rc;
    }

    tvn_signed_image_params params;
    params.payload = payload.data();
    params.payload_size = payload.size();
    params.report_internal = true;
    if (keyed) {
        params.key_file = keys.key_file.bytes.data();
        params.key_file_size = keys.key_file.bytes.size();
        params.layout_line_ch1 = c.line_ch1;
        params.layout_line_chk3 = c.line_chk3;
    } else {
        // Only the unkeyed road passes the skip on; with keys, tvn_stage_sig_sector_skip has
        // already refused anything but 0.
        params.sector_skip = sector_skip;
    }
    std::vector<uint8_t> image;
    int kind = tvn_signed_image_build(params, image);
    if (kind != tvn_sig_build_ok)
        return map_build_failure(kind, c);

    // The output is filled only after every step has passed, so a failure leaves it empty. The
    // matrix goes in without its own first bytes, as the fresh lead already opens the area.
    out.assign(lead, lead + sizeof lead);
    if (keyed)
        out.insert(out.end(), keys.matrix.begin() + tvn_signed_key_matrix_lead, keys.matrix.end());
    out.insert(out.end(), image.begin(), image.end());
    return 0;
}

int tvn_bl2_sig_file_v3(const char** options) {
    return bl2_sig_file(options, k_codes_v3);
}

int tvn_bl2_sig_file(const char** options) {
    return bl2_sig_file(options, k_codes);
}

int tvn_bl2_sig_bytes_v3(const char** options, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& area) {
    return bl2_sig_bytes(options, k_codes_v3, input, area);
}

int tvn_bl2_sig_bytes(const char** options, const std::vector<uint8_t>& input,
                      std::vector<uint8_t>& area) {
    return bl2_sig_bytes(options, k_codes, input, area);
}

int tvn_bl2_sig(int argc, char** argv) {
    if (argc < k_min_argc)
        return k_code_bl2sig_args;
    const char* options[tvn_bl2_option_slots] = {};
    if (tvn_parse_options(argc, argv, tvn_bl2_sig_options, options) != 0)
        return -1;
    // This minimum can be tested only after parsing, when it is known whether a package was named.
    if (options[tvn_bl2_opt_tvnuserkey] != nullptr && argc < k_min_package_argc)
        return k_code_bl2sig_package_args;
    return tvn_bl2_sig_file_v3(options);
}

int tvn_bl2_sig_v3(int argc, char** argv) {
    if (argc < k_min_argc)
        return k_code_bl2sig3_args;
    const char* options[tvn_bl2_option_slots] = {};
    if (tvn_parse_options(argc, argv, tvn_bl2_sig_options, options) != 0)
        return -1;
    if (options[tvn_bl2_opt_tvnuserkey] != nullptr && argc < k_min_package_argc)
        return k_code_bl2sig3_input;
    if (!named_files_exist(options))
        return k_code_bl2sig3_input;
    if (options[tvn_bl2_opt_input] == nullptr) {
        printf("tvn log: error! Please set input first!\n");
        return k_code_bl2sig3_input;
    }
    // Declared outside the block because the option array keeps a pointer to its text until the
    // signing returns. Setting the option here also means that the .encrypt and .pkg defaults do
    // not apply to this command.
    std::string output;
    if (options[tvn_bl2_opt_output] == nullptr) {
        output = std::string(options[tvn_bl2_opt_input]) + ".sig";
        options[tvn_bl2_opt_output] = output.c_str();
    }
    return tvn_bl2_sig_file_v3(options);
}
