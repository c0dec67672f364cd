// Wiping of secret material on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mbedtls/platform_util.h>

inline void tvn_wipe(void* p, size_t n) {
    if (p != nullptr && n > 0)
        mbedtls_platform_zeroize(p, n);
}

inline void tvn_wipe(std::vector<uint8_t>& v) {
    tvn_wipe(v.data(), v.size());
}

// Wipes a fixed buffer when the scope ends.
struct tvn_wipe_guard {
    void* p;
    size_t n;
    ~tvn_wipe_guard() { tvn_wipe(p, n); }
};

// A heap buffer that holds a secret: wiped before it is freed.
struct tvn_secret_bytes {
    std::vector<uint8_t> bytes;
    tvn_secret_bytes() = default;
    explicit tvn_secret_bytes(size_t n) : bytes(n) {}
    tvn_secret_bytes(const tvn_secret_bytes&) = delete;
    tvn_secret_bytes& operator=(const tvn_secret_bytes&) = delete;
    ~tvn_secret_bytes() { tvn_wipe(bytes); }
};
