// The library's hold on repeated log messages: a few a second for each place in the code,
// then the count of those held back with the next one written.
#include <gtest/gtest.h>

#include <chrono>

#include "quarnmq/detail/log_limit.hpp"

namespace {

using quarnmq::detail::LogLimit;
using namespace std::chrono_literals;

const char* const here = "quarnmq/engine.cpp";

TEST(LogLimit, AFewASecondThenTheCountOfThoseHeldBack) {
    LogLimit limit;
    const LogLimit::Clock::time_point start{1h};
    size_t suppressed = 99;
    for (int i = 0; i < LogLimit::lines_per_second; ++i) {
        EXPECT_TRUE(limit.admit(here, 10, suppressed, start + i * 10ms)) << i;
        EXPECT_EQ(suppressed, 0u);
    }
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limit.admit(here, 10, suppressed, start + 500ms));
    EXPECT_TRUE(limit.admit(here, 10, suppressed, start + 1s));
    EXPECT_EQ(suppressed, 50u);
    EXPECT_TRUE(limit.admit(here, 10, suppressed, start + 1s));
    EXPECT_EQ(suppressed, 0u) << "the count is given once";
}

TEST(LogLimit, EachPlaceInTheCodeHasItsOwnAllowance) {
    LogLimit limit;
    const LogLimit::Clock::time_point start{1h};
    size_t suppressed = 0;
    for (int i = 0; i < LogLimit::lines_per_second; ++i) limit.admit(here, 10, suppressed, start);
    EXPECT_FALSE(limit.admit(here, 10, suppressed, start));
    EXPECT_TRUE(limit.admit(here, 11, suppressed, start));
    EXPECT_TRUE(limit.admit("quarnmq/connection.cpp", 10, suppressed, start));
}

}  // namespace
