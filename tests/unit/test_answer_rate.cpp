// The answer rate of -Q: what parses, and scripts of takes by one or two addresses at
// given times against what each gives (0, or the wait in ms until the next answer).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "front_door/answer_rate.hpp"

namespace {

// Fills a zeroed sockaddr_storage as an IPv4 peer, so the tests reach ClientAddress through a
// socket address. The text must be dotted IPv4, and the port stays 0.
ClientAddress address(const std::string& text) {
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    return ClientAddress::of(peer);
}

TEST(AnswerRateTest, ParsesCountSlashSecondsAndNothingElse) {
    // The accepted 1000000 and 604800 are each paired with a refused value one higher, which pins
    // both upper bounds. The last text exceeds 64 bits, so it must be refused rather than wrap
    // into range.
    struct {
        const char* text;
        std::optional<std::pair<uint64_t, uint64_t>> limit;
    } const cases[] = {{"20/60", {{20, 60}}},
                       {"1/1", {{1, 1}}},
                       {"1000000/604800", {{1000000, 604800}}},
                       {"0/60", {}},
                       {"20/0", {}},
                       {"1000001/1", {}},
                       {"1/604801", {}},
                       {"20", {}},
                       {"20/", {}},
                       {"/60", {}},
                       {"20/60/1", {}},
                       {" 20/60", {}},
                       {"+20/60", {}},
                       {"20/60s", {}},
                       {"-1/60", {}},
                       {"99999999999999999999/1", {}}};
    for (const auto& c : cases) {
        const auto limit = AnswerRate::Parse(c.text);
        // An ASSERT, since going on after a mismatch could dereference an empty c.limit below.
        ASSERT_EQ(limit.has_value(), c.limit.has_value()) << c.text;
        if (limit) {
            EXPECT_EQ(std::make_pair(limit->count, limit->seconds), *c.limit) << c.text;
        }
    }
}

struct Take {
    // Counted from the script's own zero, not from the previous take; times never go backwards
    // within a script.
    uint64_t at;  // ms
    const char* from;
    uint64_t wait;  // 0: answered
};

struct Case {
    const char* what;
    AnswerRate::Limit limit;
    std::vector<Take> takes;
};

// Waits follow from seconds * 1000 / count: {3, 30} earns a token every 10000 ms, so after a
// refusal at 0 the take at 4000 still has 6000 to wait. {5000, 1} earns one every 0.2 ms, which
// whole milliseconds per token would round to 0.
const Case cases[] = {
    {"a burst of COUNT, then the wait for one token's refill",
     {3, 30},
     {{0, "192.0.2.1", 0},
      {0, "192.0.2.1", 0},
      {0, "192.0.2.1", 0},
      {0, "192.0.2.1", 10000},
      {4000, "192.0.2.1", 6000},
      {10000, "192.0.2.1", 0},
      {10000, "192.0.2.1", 10000}}},
    {"addresses have buckets of their own",
     {1, 60},
     {{0, "192.0.2.1", 0}, {0, "192.0.2.2", 0}, {1, "192.0.2.1", 59999}, {2, "192.0.2.3", 0}}},
    {"an idle address refills no more than COUNT",
     {2, 2},
     {{0, "192.0.2.1", 0},
      {1000000, "192.0.2.1", 0},
      {1000000, "192.0.2.1", 0},
      {1000000, "192.0.2.1", 1000}}},
    {"a refusal takes no token",
     {1, 10},
     {{0, "192.0.2.1", 0},
      {5000, "192.0.2.1", 5000},
      {9999, "192.0.2.1", 1},
      {10000, "192.0.2.1", 0}}},
    {"more answers than ms in the window", {5000, 1}, {{0, "192.0.2.1", 0}, {0, "192.0.2.1", 0}}},
};

class AnswerRateCases : public testing::TestWithParam<Case> {};

// One AnswerRate lives through the whole script, so each expected wait depends on the takes before
// it.
TEST_P(AnswerRateCases, GivesWhatTheBucketHolds) {
    AnswerRate rate{GetParam().limit};
    for (const Take& take : GetParam().takes)
        EXPECT_EQ(rate.Take(address(take.from), take.at), take.wait)
            << take.from << " at " << take.at;
}

INSTANTIATE_TEST_SUITE_P(Scripts, AnswerRateCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& test) {
                             // gtest wants unique names without spaces or punctuation, and these
                             // descriptions have both.
                             return case_name(test.param.what);
                         });

// However many addresses ask, the table stays within its bound; one past it is answered
// (untracked) rather than refused, and a later sweep makes room again.
TEST(AnswerRateTest, TracksAtMostItsBoundOfAddresses) {
    // With one token per 1000 ms, a second take at the same time tells a tracked address (1000)
    // from an untracked one (0).
    AnswerRate rate{{1, 1}};
    // Every take is at time 0, so no bucket refills and none can be swept during the loop.
    for (uint32_t n = 0; n < AnswerRate::max_tracked + 10; ++n) {
        const std::string text = "10." + std::to_string(n >> 16 & 255) + "." +
                                 std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
        ASSERT_EQ(rate.Take(address(text), 0), 0u) << text;
    }
    EXPECT_EQ(rate.Take(address("10.0.0.0"), 0), 1000u) << "a tracked one is still bounded";
    EXPECT_EQ(rate.Take(address("10.1.0.5"), 0), 0u) << "past the bound: untracked";
    EXPECT_EQ(rate.Take(address("10.1.0.5"), 0), 0u);
    // By 2000 the buckets emptied at 0 have had twice their refill time, so dropping them forgets
    // no spent token.
    EXPECT_EQ(rate.Take(address("192.0.2.1"), 2000), 0u) << "the full buckets swept";
    // The wait proves the new address got a bucket; the 0 above would also come from an untracked
    // one.
    EXPECT_EQ(rate.Take(address("192.0.2.1"), 2000), 1000u);
}

TEST(AnswerRateTest, TheRefusalSaysTheLimitAndWhenToTryAgain) {
    AnswerRate rate{{20, 60}};
    // 2500 ms rounds up to 3 s, as a retry after 2 s would come too early.
    EXPECT_EQ(rate.Refusal(2500),
              "; rate limit: at most 20 answers in 60 s for one address; try again in 3 s");
    // Even 1 ms rounds up, so the text never says 0 s here.
    EXPECT_EQ(rate.Refusal(1),
              "; rate limit: at most 20 answers in 60 s for one address; "
              "try again in 1 s");
}

}  // namespace
