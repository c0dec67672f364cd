#include "tests/key_fixtures.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

// The fixture writer's block layout, checked on its own so that the tests
// built on it rest on known bytes.
TEST(KeyFixtures, BlockFileLayout) {
    const tvn_fixture_key& key = tvn_fixture_rsa_key(1024, 3);
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    std::vector<uint8_t> nex = tvn_read_bytes(key.nex);
    ASSERT_EQ(ned.size(), 4680u);
    ASSERT_EQ(nex.size(), 4680u);
    auto word_count = [](const std::vector<uint8_t>& f, int block) {
        const uint8_t* p = f.data() + block * 552 + 544;
        return p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
    };
    EXPECT_EQ(word_count(ned, 0), 32); // N
    EXPECT_EQ(word_count(ned, 1), 1);  // E
    EXPECT_EQ(word_count(ned, 2), 32); // D
    for (int b = 3; b < 8; ++b)
        EXPECT_EQ(word_count(ned, b), 16) << b;
    EXPECT_EQ(ned[552], 3);
    EXPECT_TRUE(std::equal(ned.begin(), ned.begin() + 1104, nex.begin()));
    tvn_temp_dir dir;
    tvn_run_result r = tvn_shell("openssl rsa -check -noout -in '" + key.priv_pem + "'", dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
