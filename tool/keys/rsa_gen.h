// Tests of a loaded RSA key: the self-test and the consistency checks.
#pragma once

#include <mbedtls/rsa.h>

// Runs a random 512-byte block, chunk by chunk of the key length, through
// the raw private and public operations. 0, or 1054, 1061, 1065, 1087.
int tvn_rsa_key_verify(mbedtls_rsa_context* rsa);

// Consistency checks, then (mode 0) the self-test. Mode 0: whole key,
// 1: public key, 2: private key; other modes pass. Reads the key-format
// flag set by the load right before. 0 or the failing check's code.
int tvn_rsa_key_check(mbedtls_rsa_context* rsa, int mode);
