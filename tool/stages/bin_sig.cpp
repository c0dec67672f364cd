// binsig: a binary control-block-encrypted, its block protected with the
// user key, behind the key digest, with an upgrade signature at the end.
#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/release.h"
#include "tool/keys/key_record.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"
#include "tool/stages/upgrade_sig.h"

#include <cstdio>
#include <string>

namespace {

enum : int {
    k_opt_input = 0,
    k_opt_tvnuserkey = 1,
    k_opt_output = 2,
    k_opt_type = 3,
    k_option_slots = 5,
};
const struct option k_binsig_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"output", required_argument, nullptr, '2'},
    {"type", required_argument, nullptr, '3'},
    {nullptr, 0, nullptr, 0},
};
// 0.10 knows no --type: the parser reports it.
const struct option k_binsig_options_010[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"output", required_argument, nullptr, '2'},
    {nullptr, 0, nullptr, 0},
};

constexpr int k_code_args = 13425;
constexpr int k_code_why_here = 13505; // the line that the message names
constexpr int k_code_output = 13440;   // the output cannot be written, or is an input

// The signed binary drops the key prefix but for its key digest.
constexpr size_t k_signed_skip = tvn_key_prefix_digest_offset;

// A value not given shows as the C library's printf shows a null string.
const char* shown(const char* value) {
    return value != nullptr ? value : "(null)";
}

// Signing gave nothing: the upgrade signature would have no file to sign.
int why_here() {
    if constexpr (!tvn_release_010)
        printf("tvn log : why here %s Ln=%d\n", "tvn_bin_sig", k_code_why_here);
    return tvn_upg_no_file;
}

// The signed binary in memory: empty when encryption or signing gave nothing.
void sign_binary(const std::vector<uint8_t>& input, const tvn_secret_bytes& package,
                 std::vector<uint8_t>& out) {
    out.clear();
    tvn_secret_bytes encrypted;
    if (tvn_bl3_enc_bytes(input.data(), input.size(), nullptr, false, encrypted.bytes) != 0 ||
        encrypted.bytes.empty())
        return;
    std::vector<uint8_t> signed_file;
    if (tvn_bl3_sig_bytes(encrypted.bytes.data(), encrypted.bytes.size(), package.bytes.data(),
                          package.bytes.size(), nullptr, 0, signed_file) != 0)
        return;
    // A stage prefix copy in front of the key prefix has no place here.
    size_t lead = signed_file.size() - tvn_key_prefix_size - encrypted.bytes.size();
    out.assign(signed_file.begin() + lead + k_signed_skip, signed_file.end());
}

int bin_sig_file(const char* input, const char* package_path, const std::string& output) {
    std::vector<uint8_t> input_bytes;
    tvn_secret_bytes package;
    std::vector<uint8_t> signed_binary;
    if (tvn_read_file(input, input_bytes) == tvn_read_ok &&
        tvn_read_key_file(package_path, package, tvn_max_file_size) == 0)
        sign_binary(input_bytes, package, signed_binary);
    if (signed_binary.empty())
        return why_here();
    int rc = tvn_upgrade_sig_append(signed_binary, package.bytes.data(), package.bytes.size());
    if (rc != 0) {
        printf("tvn log : upg fail with Ln=%d\n", tvn_release_code(rc));
        return rc;
    }
    if (tvn_write_output_file(output, signed_binary.data(), signed_binary.size(), false) != 0)
        return k_code_output;
    return 0;
}

} // namespace

int tvn_bin_sig(int argc, char** argv) {
    const char* options[k_option_slots] = {};
    const struct option* table = k_binsig_options;
    if constexpr (tvn_release_010)
        table = k_binsig_options_010;
    if (tvn_parse_options(argc, argv, table, options) != 0)
        return -1;
    const char* package = options[k_opt_tvnuserkey];
    if (package == nullptr || !tvn_exists(package)) {
        printf("tvn log: error! Illegal key [%s]\n", shown(package));
        return k_code_args;
    }
    const char* input = options[k_opt_input];
    if (input == nullptr || !tvn_exists(input)) {
        printf("tvn log: error! Illegal [%s] %s\n", "input", shown(input));
        return k_code_args;
    }
    std::string output = options[k_opt_output] != nullptr ? std::string(options[k_opt_output])
                                                          : std::string(input) + ".encrypt";
    if (tvn_same_file(output, input) || tvn_same_file(output, package))
        return k_code_output;
    return bin_sig_file(input, package, output);
}
