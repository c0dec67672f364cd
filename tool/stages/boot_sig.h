// bootsig and bootsig3: an unkeyed boot package re-signed with a user key
// package, part by part, and put together again in the same layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Slots of the option array (ten, the last always empty).
enum : int {
    tvn_bsig_opt_input = 0,
    tvn_bsig_opt_tvnuserkey = 1,
    tvn_bsig_opt_userkey = 2,
    tvn_bsig_opt_rootkeymax = 3,
    tvn_bsig_opt_aeskey = 4, // "enable" encrypts everything, not only BL30
    tvn_bsig_opt_output = 5,
    tvn_bsig_opt_efuse = 6,
    tvn_bsig_opt_skipsector = 7,
    tvn_bsig_opt_level = 8,
    tvn_bsig_option_slots = 10,
};

// The signing road over the option array. 0 on success.
int tvn_boot_sig_file_v3(const char** options);

// What the reassembly takes: the parts as signed, and the input package.
struct tvn_boot_reassembly {
    std::vector<uint8_t> bl2_area;                 // 65536 bytes as they go in
    const std::vector<uint8_t>* stages[4] = {};    // signed stage files, BL30 to BL33
    std::string output;                            // the signed package's path
    const char* key_file = nullptr;                // keyed when it loads
    const std::vector<uint8_t>* input = nullptr;   // the input package
    const std::vector<uint8_t>* usb_bl2 = nullptr; // unkeyed only
    const char* aeskey = nullptr;                  // "enable" encrypts the FIP block
    std::vector<std::string> inputs;               // no output may be one of them
};

// Writes the signed package and its derived files. 0, 9951 (no BL2 area),
// 9990 (the output cannot be written), 10160 (the FIP block signature
// cannot be made or does not verify), or the codes of the derivation.
int tvn_boot_make_file_v3(const tvn_boot_reassembly& record);
