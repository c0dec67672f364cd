// mksd and vqrproc: the SD card image of a file, and the stub that always
// fails.
#include "tool/command_line.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/handlers.h"

#include <cstdio>
#include <getopt.h>
#include <sys/stat.h>

namespace {

const struct option k_mk_sd_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '2'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_sd_opt_input = 0, k_sd_opt_output = 1, k_sd_slots = 2 };

// Random bytes in front of the file, as in the SD image of a boot package.
constexpr size_t k_sd_lead = 512;

const struct option k_vqr_options[] = {
    {"input", required_argument, nullptr, '0'},
    {nullptr, 0, nullptr, 0},
};
constexpr int k_code_vqr = 16543;

} // namespace

int tvn_mk_sd(int argc, char** argv) {
    const char* options[k_sd_slots] = {};
    if (tvn_parse_options(argc, argv, k_mk_sd_options, options) != 0)
        return -1;
    const char* input = options[k_sd_opt_input];
    const char* output = options[k_sd_opt_output];
    if (input == nullptr || output == nullptr)
        return -1;
    tvn_file_ptr in = tvn_open(input, "rb");
    if (!in)
        return -1;
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > tvn_max_file_size)
        return -1;
    if (tvn_same_file(output, input))
        return -1;

    tvn_output_set outputs;
    FILE* out = tvn_output_create(outputs, output, false);
    if (out == nullptr)
        return -1;
    uint8_t lead[k_sd_lead];
    if (tvn_random_bytes(lead, sizeof lead) != 0 || tvn_write_exact(out, lead, sizeof lead) != 0)
        return -1;
    if (st.st_size > 0 && tvn_file_copy(in.get(), out, st.st_size) != 0)
        return -1;
    return tvn_outputs_commit(outputs) == 0 ? 0 : -1;
}

int tvn_vqr_proc(int argc, char** argv) {
    // Whatever the parse gives, the answer is the same.
    const char* options[1] = {};
    (void)tvn_parse_options(argc, argv, k_vqr_options, options);
    return k_code_vqr;
}
