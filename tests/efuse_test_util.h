// Helpers of the eFuse tests: the internal key of the test copies of the
// program, and an independent restore of protected patterns.
#pragma once

#include "tests/key_fixtures.h"
#include "tests/test_util.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The internal key that the test copy of the program (and the unit tests)
// read, made once per build tree at TVN_TEST_INTERNAL_KEY_FILE with mode
// 0600. Tests never change it; they swap keys with the cwd-key copy.
const tvn_fixture_key& tvn_internal_test_key();

// A 2048-bit key of another installation.
const tvn_fixture_key& tvn_other_internal_key();

// The key's PEM file as rsagen writes it (fixed-width DER): the form the
// key reader takes, whatever widths a standard encoder would pick.
std::vector<uint8_t> tvn_tool_pem_of(const tvn_fixture_key& key);

// Runs the test copy that reads the build tree's internal key.
tvn_run_result tvn_run_with_internal_key(const std::vector<std::string>& args,
                                         const std::string& cwd);

// Runs the test copy that reads "internal_key" in its working directory.
tvn_run_result tvn_run_with_cwd_key(const std::vector<std::string>& args, const std::string& cwd);

// Writes bytes as "internal_key" in dir with the given mode.
void tvn_put_cwd_key(const std::string& dir, const std::vector<uint8_t>& bytes, mode_t mode);

// A protected pattern restored by python3 (raw public operation of each
// chunk of the block with N and E of the key file) and openssl (AES-256-CBC
// of the payload, in its order, with the block's key and IV). `block`
// receives the restored control block.
std::vector<uint8_t> tvn_independent_restore(const std::vector<uint8_t>& file,
                                             const std::string& key_file, const std::string& dir,
                                             std::vector<uint8_t>* block);

// A protected pattern written by the test alone, with the crypto library
// directly: the control block laid out field by field, AES-256-CBC of the
// payload (a multiple of 512 bytes), the raw private operation of each
// 256-byte chunk with the key's PEM. `edit` may change the plain block
// before the private operation.
std::vector<uint8_t> tvn_lay_out_protected(const std::vector<uint8_t>& plain,
                                           const tvn_fixture_key& key,
                                           const std::function<void(uint8_t*)>& edit = nullptr);
