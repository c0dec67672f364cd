// bl2sig and bl2sig3: the 64 KB BL2 area, keyed (signed key matrix and the
// BL2 signed with the user key) or unkeyed (the BL2 with its digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <string>
#include <vector>

// The BL2 area.
constexpr size_t tvn_bl2_area_size = 65536;
constexpr size_t tvn_bl2_area_lead = 16;    // random bytes
constexpr size_t tvn_bl2_area_image = 2264; // keyed: the signed BL2 image
constexpr size_t tvn_bl2_payload_offset = 4096;
constexpr size_t tvn_bl2_payload_size = 61440;

// Slots of the option array shared by the BL2, BL30 and BL40 signers.
enum : int {
    tvn_bl2_opt_input = 0,
    tvn_bl2_opt_tvnuserkey = 1,
    tvn_bl2_opt_userkey = 2,
    tvn_bl2_opt_keymax = 3,
    tvn_bl2_opt_aeskey = 4,
    tvn_bl2_opt_output = 5,
    tvn_bl2_opt_efuse = 6,
    tvn_bl2_opt_skipsector = 7,
    tvn_bl2_opt_level = 8,
    tvn_bl2_option_slots = 10,
};
extern const struct option tvn_bl2_sig_options[];

// The steps that the BL2, BL30 and BL40 signers share: a signed key matrix
// (or, unkeyed, nothing) behind 16 random bytes, then the stage's signed
// image. Each signer has its own result codes for the same checks.
struct tvn_stage_sig_codes {
    int no_input;
    int keyed_skip;
    int io; // input, output, memory
    int package_open;
    int package_size;
    int matrix_open;
    int matrix_size;
    int signer_words;
    int build;
    int line_ch1; // numbers printed by the layout check
    int line_chk3;
    int sign;
};

// An input that already is an output of these signers: a signed-image
// header at 16 whose total size is its hash start plus its hashed size.
// Its payload is taken from offset tvn_bl2_payload_offset instead.
constexpr size_t tvn_stage_sig_resign_offset = tvn_bl2_payload_offset;

// Keyed when a package is given, or a user key together with a key matrix.
bool tvn_stage_sig_keyed(const char** options);

// The sector skip of the unkeyed form (a leading hexadecimal number; above
// 4 counts as 4): 0 with *skip set, or c.keyed_skip when it is asked for
// with keys.
int tvn_stage_sig_sector_skip(const char** options, const tvn_stage_sig_codes& c, uint32_t* skip);

// The first steps of the workers: the input must be named (c.no_input),
// the sector skip (as tvn_stage_sig_sector_skip) and the output name: the
// output option, else the input name with ".encrypt" keyed or ".pkg".
int tvn_stage_sig_prepare(const char** options, const tvn_stage_sig_codes& c, uint32_t* skip,
                          std::string* output);

// True when `output` is one of the key inputs named in the options.
bool tvn_stage_sig_output_is_key(const std::string& output, const char** options);

// `length` payload bytes from the start of the input, or from the
// re-sign offset of an input signed before; zeros past its end.
std::vector<uint8_t> tvn_stage_sig_payload(const std::vector<uint8_t>& input, size_t length);

// Draws the 16 random bytes, reads the keys of the options, checks the
// signer's word count, builds the signed image of the payload and lays the
// whole file out in `out`. 0 or one of c's codes.
int tvn_stage_sig_assemble(const char** options, const tvn_stage_sig_codes& c, uint32_t sector_skip,
                           const std::vector<uint8_t>& payload, std::vector<uint8_t>& out);

// The worker over an option array of tvn_bl2_option_slots entries; the
// second one differs only in its result codes. 0 on success.
int tvn_bl2_sig_file_v3(const char** options);
int tvn_bl2_sig_file(const char** options);

// The same signing on a BL2 image held in memory (its first 65536 bytes
// are used): `area` receives the 65536-byte BL2 area. Reads the key slots
// and skipsector of the options. 0 or the worker's codes.
int tvn_bl2_sig_bytes_v3(const char** options, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& area);
int tvn_bl2_sig_bytes(const char** options, const std::vector<uint8_t>& input,
                      std::vector<uint8_t>& area);
