/*
 * Fills buffers with non-zero bytes, wipes them by pointer, by vector and by scope guard, then
 * checks which bytes read zero.
 */
#include "tool/common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(Wipe, LeavesZeros) {
    uint8_t buf[64];
    std::fill(buf, buf + sizeof buf, 0xA5);
    // Wipes bytes 0 to 31 of 64, so buf[32] is the first that must survive.
    tvn_wipe(buf, 32);
    EXPECT_TRUE(all_zero(buf, 32));
    EXPECT_EQ(buf[32], 0xA5); // no further than asked
    std::vector<uint8_t> v(100, 0x5A);
    tvn_wipe(v);
    EXPECT_EQ(v.size(), 100u);
    EXPECT_TRUE(all_zero(v.data(), v.size()));
    tvn_wipe(nullptr, 10); // nothing to wipe, no crash
}

TEST(Wipe, GuardWipesWhenItsScopeEnds) {
    uint8_t buf[48];
    std::fill(buf, buf + sizeof buf, 0xC3);
    {
        // The inner block ends the guard's life while buf can still be read.
        tvn_wipe_guard guard{buf, sizeof buf};
        EXPECT_EQ(buf[0], 0xC3);
    }
    EXPECT_TRUE(all_zero(buf, sizeof buf));
}

} // namespace
