// Helpers of the sigchk tests: boot packages laid out by the tests
// themselves (FIP blocks, stages, patterns, signatures re-made after a
// field was changed), so that every check can be reached with a byte.
#pragma once

#include "tests/boot_test_util.h"
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <cstdint>
#include <string>
#include <vector>

// A signing key: its whole block key file and its 1036-byte verifier key.
struct tvn_test_signer {
    std::vector<uint8_t> ned;
    std::vector<uint8_t> verifier_key;
    uint32_t bits = 0;
};
tvn_test_signer tvn_signer_of(const std::string& ned_path);

// PKCS#1 v1.5 SHA-256 signature of `data` (bits / 8 bytes).
std::vector<uint8_t> tvn_sign(const tvn_test_signer& key, const uint8_t* data, size_t n);

// Signs the signed image at `at` of `buf` again after its fields changed.
void tvn_resign_image(std::vector<uint8_t>& buf, size_t at, const tvn_test_signer& key);

// SHA-256 as a vector.
std::vector<uint8_t> tvn_sha(const std::vector<uint8_t>& v);

void tvn_put64(std::vector<uint8_t>& b, size_t at, uint64_t v);
void tvn_put32(std::vector<uint8_t>& b, size_t at, uint32_t v);

// Root key hash of the BL2 area's root key matrix (area 1848).
std::vector<uint8_t> tvn_area_root_hash(const std::vector<uint8_t>& area);

// A plain 512-byte pattern with the root key hash at 320 and the AES key
// at 32, as the current road reads it.
std::vector<uint8_t> tvn_v3_pattern(const std::vector<uint8_t>& root_hash,
                                    const std::vector<uint8_t>& aes_key);

// A BL3x stage (signature header and payload padded so that both end on a
// 512-byte boundary) signed by `key`.
std::vector<uint8_t> tvn_bl3x_stage(const std::vector<uint8_t>& payload,
                                    const tvn_test_signer& key);
// Signs a BL3x stage's header again after its fields changed.
void tvn_resign_bl3x(std::vector<uint8_t>& stage, size_t at, const tvn_test_signer& key);

// A current-road package: the BL2 area, a FIP block listing the stages
// (BL30 to BL33 in that order, an empty one absent), signed by `fip_key`,
// each stage's verifier key and AES key material in its info block.
struct tvn_v3_stage {
    uint32_t uuid = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> verifier_key;
    std::vector<uint8_t> aes_material; // 48 bytes, or empty
};
std::vector<uint8_t> tvn_v3_package(const std::vector<uint8_t>& area,
                                    const std::vector<tvn_v3_stage>& stages,
                                    const tvn_test_signer& fip_key);
// Signs the FIP block of a package again after its fields changed.
void tvn_resign_fip(std::vector<uint8_t>& package, const tvn_test_signer& fip_key);

// AES-256-CBC of a whole buffer (key material: key then IV), and the BL30
// method (each 2048-byte chunk from a zero IV).
void tvn_cbc_encrypt(uint8_t* data, size_t n, const std::vector<uint8_t>& material);
void tvn_m3_encrypt(uint8_t* data, size_t n, const std::vector<uint8_t>& key);

// Standard output of a call.
template <typename F> std::string tvn_stdout_of(F&& f);

// The hex dump of diagnostics, as the tool prints it.
std::string tvn_dump_text(const uint8_t* p, size_t n);

constexpr uint32_t tvn_uuid_bl31_word = 0x6D08D447;
constexpr uint32_t tvn_uuid_bl32_word = 0x89E1D005;
constexpr uint32_t tvn_uuid_bl33_word = 0xA7EED0D6;
constexpr uint32_t tvn_uuid_bl30_word = 0x3DFD6697;

#include <gtest/gtest.h>

template <typename F> std::string tvn_stdout_of(F&& f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
