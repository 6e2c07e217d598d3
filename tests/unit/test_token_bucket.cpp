// The token bucket that bounds evictions per address and the shed log's lines: a script
// of takes at given times against what each gives and what is left.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "front_door/token_bucket.hpp"

namespace {

using Bucket = TokenBucket<3, 100>;

struct Take {
    uint64_t at;  // ms
    bool given;
    uint64_t left;
};

struct Case {
    const char* what;
    std::vector<Take> takes;
};

const Case cases[] = {
    {"a full bucket gives its burst at once, then nothing",
     {{0, true, 2}, {0, true, 1}, {0, true, 0}, {0, false, 0}, {99, false, 0}}},
    {"one token back per whole refill, counted from the first take",
     {{5, true, 2},
      {5, true, 1},
      {5, true, 0},
      {104, false, 0},
      {105, true, 0},
      {204, false, 0},
      {305, true, 1}}},
    {"the part of a refill that has run is kept across takes",
     {{0, true, 2}, {0, true, 1}, {0, true, 0}, {150, true, 0}, {200, true, 0}, {250, false, 0}}},
    {"a long wait refills no more than the burst",
     {{0, true, 2},
      {0, true, 1},
      {0, true, 0},
      {100000, true, 2},
      {100000, true, 1},
      {100000, true, 0},
      {100000, false, 0}}},
    {"idle time while full stores nothing: the refill starts at the take that leaves it",
     {{1000, true, 2}, {1000, true, 1}, {1000, true, 0}, {1099, false, 0}, {1100, true, 0}}},
    {"a clock that stands still or steps back gives nothing back",
     {{500, true, 2}, {500, true, 1}, {500, true, 0}, {400, false, 0}, {500, false, 0}}},
};

class TokenBucketScript : public testing::TestWithParam<Case> {};

TEST_P(TokenBucketScript, GivesAndKeeps) {
    Bucket bucket;
    EXPECT_EQ(bucket.tokens(0), Bucket::burst);
    for (size_t i = 0; i < GetParam().takes.size(); ++i) {
        const Take& take = GetParam().takes[i];
        EXPECT_EQ(bucket.Take(take.at), take.given) << "take " << i << " at " << take.at;
        EXPECT_EQ(bucket.tokens(take.at), take.left) << "take " << i << " at " << take.at;
    }
}

INSTANTIATE_TEST_SUITE_P(Takes, TokenBucketScript, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& test) {
                             return case_name(test.param.what);
                         });

}  // namespace
