#include "tests/test_util.h"
#include "tool/handlers.h"

#include <gtest/gtest.h>

TEST(ExitStatus, LowByteButNeverZeroForAFailure) {
    struct {
        int result;
        int status;
    } cases[] = {{0, 0}, {7223, 55}, {-1, 255}, {256, 1}, {-256, 1}, {1, 1}, {-0x7100, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(tvn_exit_status(c.result), c.status) << c.result;
}

TEST(FrontEnd, UnbuiltCommandReportsMinusOne) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--vqrproc"}, dir.path);
    EXPECT_EQ(r.out, "tvn_encrypt_kvl vqrproc fail[-1]!\n");
    EXPECT_EQ(r.status, 255);
}
