// bl30sig and bl40sig: sign a BL30 or BL40 stage like BL2, with a payload
// of the stage's own length.
#include "tool/stages/bl30_bl40_sig.h"

#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/stage_aes.h"
#include "tool/handlers.h"
#include "tool/stages/bl2_sig.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// Both commands run the same path, from handler through sign_file to sign_bytes; the stage number
// changes only the length message, and handler's two argument codes differ per command. sign_file
// settles names, existence and size before it loads the input, and sign_bytes checks skip and
// length again because in-memory callers enter there directly. Keys and layout are left to the
// helpers shared with BL2, which report failures through this table.
constexpr tvn_stage_sig_codes k_codes = {17501, 17536, 17601, 17624, 17634, 17652,
                                         17660, 17710, 17689, 17887, 17893, 17929};
// Kept outside the table because the shared helpers do not make these two checks.
constexpr int k_code_input_missing = 17574;
constexpr int k_code_length = 17585;

constexpr int k_code_bl30sig_args = 18196;
constexpr int k_code_bl30sig_package_args = 18216;
constexpr int k_code_bl40sig_args = 18241;
constexpr int k_code_bl40sig_package_args = 18261;
constexpr int k_min_argc = 4;
constexpr int k_min_package_argc = 6;

constexpr uint64_t k_sector = 512;

// Rounds up to whole sectors: 1 gives 512, 512 stays 512, 513 gives 1024. Zero stays 0, so an
// empty input passes the length check.
uint64_t payload_length(uint64_t input_size) {
    return (input_size + k_sector - 1) / k_sector * k_sector;
}

// The payload length of an input of `size` bytes, or the length message
// and its code. Counted in 64 bits, so no size wraps to a small length.
int check_length(int stage, const char* name, uint64_t size, size_t* length) {
    uint64_t n = payload_length(size);
    // The limit itself is a multiple of 512, so 65536 bytes pass while 65537 round up to 66048 and
    // are refused. On refusal *length is left unwritten.
    if (n > tvn_bl30_bl40_max_payload) {
        printf("tvn log: error! Illegal BL%x file length [%s] len=0x%" PRIx64 ", max is 0x%" PRIx64
               "\n",
               stage, name != nullptr ? name : "", n, tvn_bl30_bl40_max_payload);
        return k_code_length;
    }
    *length = static_cast<size_t>(n);
    return 0;
}

int sign_bytes(const char** options, int stage, const std::vector<uint8_t>& input,
               std::vector<uint8_t>& signed_file) {
    // Cleared first, so an early return leaves no bytes of a previous result.
    signed_file.clear();
    uint32_t sector_skip = 0;
    int rc = tvn_stage_sig_sector_skip(options, k_codes, &sector_skip);
    if (rc != 0)
        return rc;
    size_t length = 0;
    rc = check_length(stage, options[tvn_bl2_opt_input], input.size(), &length);
    if (rc != 0)
        return rc;
    // A file signed before keeps n: its old payload and 4096 zero bytes.
    return tvn_stage_sig_assemble(options, k_codes, sector_skip,
                                  tvn_stage_sig_payload(input, length), signed_file);
}

int sign_file(const char** options, int stage) {
    uint32_t sector_skip = 0;
    std::string output;
    // Also rejects a null input name, so the input slot can be used unchecked below.
    int rc = tvn_stage_sig_prepare(options, k_codes, &sector_skip, &output);
    if (rc != 0)
        return rc;
    const char* input = options[tvn_bl2_opt_input];
    if (!tvn_exists(input)) {
        printf("tvn log: error! Illegal input [%s]\n", input);
        return k_code_input_missing;
    }
    int64_t size = 0;
    // Measured before reading, so an oversized file gets the length code without being loaded.
    if (tvn_file_size(input, &size) != 0)
        return k_codes.io;
    size_t length = 0;
    rc = check_length(stage, input, static_cast<uint64_t>(size), &length);
    if (rc != 0)
        return rc;
    // Signing in place is by design; writing over a key input is not.
    if (tvn_stage_sig_output_is_key(output, options))
        return k_codes.io;
    std::vector<uint8_t> input_bytes;
    if (tvn_read_file(input, input_bytes, static_cast<int64_t>(tvn_bl30_bl40_max_payload)) !=
        tvn_read_ok)
        return k_codes.io;

    std::vector<uint8_t> signed_file;
    // The signed length follows the bytes actually read, not the size measured earlier.
    rc = sign_bytes(options, stage, input_bytes, signed_file);
    if (rc != 0)
        return rc;
    // Reached only after signing succeeded with the input fully in memory, which is what lets the
    // output replace the input.
    if (tvn_write_output_file(output, signed_file.data(), signed_file.size(), false) != 0)
        return k_codes.io;
    return 0;
}

int handler(int argc, char** argv, int stage, int args_code, int package_args_code) {
    if (argc < k_min_argc)
        return args_code;
    // Zeroed, so an option that was not given reads as null.
    const char* options[tvn_bl2_option_slots] = {};
    if (tvn_parse_options(argc, argv, tvn_bl2_sig_options, options) != 0)
        return -1;
    // Can be tested only after parsing, which shows whether a package was named.
    if (options[tvn_bl2_opt_tvnuserkey] != nullptr && argc < k_min_package_argc)
        return package_args_code;
    return tvn_bl30_bl40_sig_file(options, stage);
}

} // namespace

// Enters below handler, so no argument counts are checked here.
int tvn_bl30_bl40_sig_file(const char** options, int stage) {
    return sign_file(options, stage);
}

int tvn_bl30_bl40_sig_bytes(const char** options, int stage, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>& signed_file) {
    return sign_bytes(options, stage, input, signed_file);
}

int tvn_bl30_sig(int argc, char** argv) {
    return handler(argc, argv, tvn_stage_bl30, k_code_bl30sig_args, k_code_bl30sig_package_args);
}

int tvn_bl40_sig(int argc, char** argv) {
    return handler(argc, argv, tvn_stage_bl40, k_code_bl40sig_args, k_code_bl40sig_package_args);
}
