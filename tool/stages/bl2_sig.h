// bl2sig and bl2sig3: the 64 KB BL2 area, keyed (signed key matrix and the
// BL2 signed with the user key) or unkeyed (the BL2 with its digest).
#pragma once

#include <cstddef>
#include <getopt.h>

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

// The worker over an option array of tvn_bl2_option_slots entries; the
// second one differs only in its result codes. 0 on success.
int tvn_bl2_sig_file_v3(const char** options);
int tvn_bl2_sig_file(const char** options);
