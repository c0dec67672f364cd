/*
 * Draws random bytes from the kernel for the rest of the tool. tvn_random_bytes reports failure to
 * its caller, whereas the u8 and u32 helpers return a bare value with no room for an error and so
 * abort.
 */
#include "tool/common/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

int tvn_random_bytes(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so p and n advance by what arrived.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

uint8_t tvn_random_u8() {
    uint8_t b = 0;
    if (tvn_random_bytes(&b, 1) != 0) {
        fputs("tvn log : no random source!\n", stdout);
        abort();
    }
    return b;
}

uint32_t tvn_random_u32() {
    uint8_t b[4] = {};
    if (tvn_random_bytes(b, sizeof b) != 0) {
        fputs("tvn log : no random source!\n", stdout);
        abort();
    }
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
