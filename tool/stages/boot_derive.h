// The files that the boot media take, derived from a finished boot package:
// ".usb.bl2", ".usb.tpl" and ".sd.bin", and, keyed, the upgrade signature
// appended to the package itself.
#pragma once

#include "tool/common/fileio.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int tvn_uboot_failed = 9427;

// Argument record of tvn_uboot_process.
struct tvn_uboot_args {
    std::string package_path;
    std::vector<uint8_t>* package = nullptr;       // grows by the upgrade signature
    const char* key_package = nullptr;             // keyed: the key file given
    const std::vector<uint8_t>* usb_bl2 = nullptr; // the USB BL2 the package carries
    std::vector<std::string> inputs;               // no derived name may be one of them
};

// Adds the three derived files to `set`, pending, as the package stands;
// then, keyed, appends the upgrade signature to the package in memory. The
// caller commits the package with them. The flag is not read. 9427 when a
// derived file cannot be made or its name is an input; the upgrade
// signature's code when it fails, but for a key file that is no user key
// package (7964), which leaves the package without one.
int tvn_uboot_process(const tvn_uboot_args& args, tvn_output_set& set, int flag);

// Ends a package build: creates the package's output first (output_code
// when it cannot be), runs tvn_uboot_process, writes the package and lets
// it and the derived files appear together. 0, output_code, or the
// derivation's code.
int tvn_boot_package_commit(const tvn_uboot_args& args, int output_code);

// The same for a package whose output `package_file` the caller created in
// `set` beforehand (tvn_output_create), where its order of checks asks.
int tvn_boot_package_commit(const tvn_uboot_args& args, tvn_output_set& set, FILE* package_file,
                            int output_code);
