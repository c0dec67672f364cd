// bin2hex: a binary file as text files of hexadecimal lines, one unit of
// bytes per line with its highest byte first, one file per block; in the
// 0.10 build one file of lines of --size bytes in file order.
#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/handlers.h"
#include "tool/release.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <new>
#include <string>
#include <vector>

namespace {

const struct option k_bin2hex_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '1'},
    {"usize", required_argument, nullptr, '2'},
    {"bsize", required_argument, nullptr, '3'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_opt_input = 0, k_opt_output = 1, k_opt_usize = 2, k_opt_bsize = 3, k_slots = 4 };

// 0.10's table: no usize, no bsize.
const struct option k_bin2hex_options_010[] = {
    {"input", required_argument, nullptr, '0'},
    {"output", required_argument, nullptr, '1'},
    {"size", required_argument, nullptr, '2'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_opt_010_size = 2, k_slots_010 = 3 };

constexpr int k_code_bin2hex = 4890;
constexpr size_t k_flush_at = 1 << 16;

// A size option: a leading decimal number above 0, or the default when
// the option is absent. The reader takes a sign as strtoul does, so "-4"
// would read as a huge number: it is a value below 0 here.
int size_option(const char* text, uint64_t fallback, uint64_t* value) {
    if (text == nullptr) {
        *value = fallback;
        return 0;
    }
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    uint64_t v = tvn_leading_dec(text);
    if (*p == '-' || v == 0)
        return -1;
    *value = v;
    return 0;
}

struct hex_writer {
    FILE* f;
    std::string text;
    int flush() {
        int rc = tvn_write_exact(f, text.data(), text.size());
        text.clear();
        return rc;
    }
};

// File i: the units from i * bsize on, while they start inside the block.
// A unit that would end past the data ends the whole dump with an empty
// line (*done set).
int write_block(hex_writer& w, const std::vector<uint8_t>& data, uint64_t block_start,
                uint64_t usize, uint64_t bsize, bool* done) {
    static const char k_digits[] = "0123456789abcdef";
    const uint64_t length = data.size();
    for (uint64_t j = 0; j * usize < bsize; ++j) {
        uint64_t unit = block_start + j * usize;
        if (unit + usize > length) {
            w.text += '\n';
            *done = true;
            break;
        }
        // Flushed inside a line too: a unit may be as long as the data.
        for (uint64_t k = usize; k-- > 0;) {
            uint8_t b = data[static_cast<size_t>(unit + k)];
            w.text += k_digits[b >> 4];
            w.text += k_digits[b & 15];
            if (w.text.size() >= k_flush_at && w.flush() != 0)
                return -1;
        }
        w.text += '\n';
    }
    return w.flush();
}

int bin2hex(const char** options) {
    const char* input = options[k_opt_input];
    const char* output = options[k_opt_output];
    if (input == nullptr || output == nullptr)
        return k_code_bin2hex;
    std::vector<uint8_t> data;
    try {
        if (tvn_read_file(input, data) != tvn_read_ok)
            return k_code_bin2hex;
    } catch (const std::bad_alloc&) {
        return k_code_bin2hex; // no buffer
    }
    uint64_t usize = 0;
    if (size_option(options[k_opt_usize], 1, &usize) != 0)
        return k_code_bin2hex;
    // The length rounded up to whole units, the added bytes zero; it must
    // stay inside the input size limit.
    const uint64_t limit = tvn_max_file_size;
    if (usize > limit)
        return k_code_bin2hex;
    const uint64_t rounded = (data.size() + usize - 1) / usize * usize;
    if (rounded > limit)
        return k_code_bin2hex;
    uint64_t bsize = 0;
    if (size_option(options[k_opt_bsize], rounded, &bsize) != 0)
        return k_code_bin2hex;
    if (rounded == 0)
        return 0; // nothing to show, and no file
    try {
        data.resize(static_cast<size_t>(rounded), 0);
    } catch (const std::bad_alloc&) {
        return k_code_bin2hex; // no buffer
    }

    const uint64_t files = rounded / bsize + (rounded % bsize != 0 ? 1 : 0);
    tvn_output_set outputs;
    bool done = false;
    for (uint64_t i = 0; i < files && !done; ++i) {
        std::string name = std::string(output) + "." + std::to_string(i);
        if (tvn_same_file(name, input))
            return k_code_bin2hex;
        hex_writer w{tvn_output_create(outputs, name, false), {}};
        if (w.f == nullptr)
            return k_code_bin2hex;
        if (write_block(w, data, i * bsize, usize, bsize, &done) != 0 ||
            tvn_output_close(outputs, w.f) != 0)
            return k_code_bin2hex;
    }
    return tvn_outputs_commit(outputs) == 0 ? 0 : k_code_bin2hex;
}

// 0.10: the whole input in one file at exactly the output name, lines of
// `size` bytes in file order, the last line holding what remains.
int bin2hex_010(const char** options) {
    const char* input = options[k_opt_input];
    const char* output = options[k_opt_output];
    if (input == nullptr || output == nullptr)
        return k_code_bin2hex;
    uint64_t size = 0;
    // A size of 0 would never advance.
    if (size_option(options[k_opt_010_size], 1, &size) != 0)
        return k_code_bin2hex;
    std::vector<uint8_t> data;
    if (tvn_read_file(input, data) != tvn_read_ok || tvn_same_file(output, input))
        return k_code_bin2hex;
    tvn_output_set outputs;
    hex_writer w{tvn_output_create(outputs, output, false), {}};
    if (w.f == nullptr)
        return k_code_bin2hex;
    char item[3];
    for (uint64_t at = 0; at < data.size(); at += size) {
        const uint64_t end = std::min<uint64_t>(data.size(), at + size);
        for (uint64_t i = at; i < end; ++i) {
            snprintf(item, sizeof item, "%02x", data[static_cast<size_t>(i)]);
            w.text += item;
            if (w.text.size() >= k_flush_at && w.flush() != 0)
                return k_code_bin2hex;
        }
        w.text += '\n';
    }
    if (w.flush() != 0 || tvn_output_close(outputs, w.f) != 0)
        return k_code_bin2hex;
    return tvn_outputs_commit(outputs) == 0 ? 0 : k_code_bin2hex;
}

} // namespace

int tvn_bin2hex(int argc, char** argv) {
    if constexpr (tvn_release_010) {
        const char* options[k_slots_010] = {};
        if (tvn_parse_options(argc, argv, k_bin2hex_options_010, options) != 0)
            return -1;
        return bin2hex_010(options);
    }
    const char* options[k_slots] = {};
    if (tvn_parse_options(argc, argv, k_bin2hex_options, options) != 0)
        return -1;
    return bin2hex(options);
}
