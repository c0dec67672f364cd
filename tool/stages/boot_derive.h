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
