// The one source of random bytes: getrandom(2).
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf with n random bytes; 0 on success, -1 when the kernel refuses.
int tvn_random_bytes(void* buf, size_t n);

// One random byte, for the places that draw byte by byte (fill bytes,
// the random digits of time stamps). Aborts the process if the kernel's
// generator is unavailable, which never happens on a supported system.
uint8_t tvn_random_u8();

// A random 32-bit number (work-file names).
uint32_t tvn_random_u32();
