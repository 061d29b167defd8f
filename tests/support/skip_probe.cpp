// Three outcomes for the test main to judge; run one filter at a time.
#include <gtest/gtest.h>

TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Skips) { GTEST_SKIP() << "cannot run here"; }
TEST(Probe, Fails) { FAIL() << "on purpose"; }
