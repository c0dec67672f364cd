// Independent checks of raw RSA blocks: python3 raises each chunk to E mod N.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each key-length chunk of the 512-byte block, read big-endian, raised to
// E mod N of the block key file (N and E from its blocks), by python3.
std::vector<uint8_t> tvn_python_raw_public(const std::string& key_file,
                                           const std::vector<uint8_t>& block,
                                           const std::string& dir);
