// The gathering of a client's query across reads: when a query is whole, what it holds,
// and the bounds on one query and on all partial queries together.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "whois/query_gatherer.hpp"

namespace {

using Outcome = QueryGatherer::Outcome;
using namespace std::string_literals;

// The bound counts the line end too: a query of exactly this many bytes passes if its last byte is
// the LF, while as many bytes without one are already too long.
constexpr size_t limit = QueryGatherer::query_limit;

struct Case {
    const char* what;
    std::vector<std::string> reads;
    bool ended;                     // the client ends its stream after the reads
    std::vector<Outcome> outcomes;  // one per read
    // What take must have been given, in order, line ends included, whether a read or the stream's
    // end handed it on.
    std::vector<std::string> queries;
};

class Gathering : public testing::TestWithParam<Case> {};

// Feeds the reads to one gatherer in order and compares both the outcome of each read and the
// bytes handed on, so a query given twice, cut short or joined to its neighbour fails.
TEST_P(Gathering, HandsOnEachQueryWholeOnce) {
    const Case& c = GetParam();
    QueryGatherer::Pool pool;
    std::vector<std::string> queries;
    std::vector<Outcome> outcomes;
    {
        // The gatherer has a scope of its own, so that its destructor has run by the last check of
        // the pool.
        QueryGatherer gatherer{pool};
        const QueryGatherer::Whole take = [&](const char* data, size_t count) {
            queries.emplace_back(data, count);
        };
        for (const std::string& read : c.reads)
            outcomes.push_back(gatherer.read(read.data(), read.size(), take));
        // The end has no outcome to compare: it shows only in the queries, where gathered bytes
        // appear as they are and an empty gatherer adds nothing.
        if (c.ended) gatherer.end(take);
        // With one gatherer on the pool both counts must agree: after "abc" without a line end
        // each is 3, after a whole query each is 0.
        EXPECT_EQ(pool.held(), gatherer.held()) << c.what;
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
    EXPECT_EQ(queries, c.queries) << c.what;
    // Bytes still waiting when the gatherer goes, as in the case that never ends its "abc", must
    // have been given back.
    EXPECT_EQ(pool.held(), 0u) << c.what;
}

// Two bytes short of the limit, so that CR LF brings it to the limit exactly and one more "y"
// leaves room for a bare LF.
const std::string long_name(limit - 2, 'y');

// Too long drops the whole query, even when its line end has come: limit - 1 bytes and then
// "yy\r\n" make limit + 3, and nothing is handed on. The next read starts afresh, which is why a
// late LF counts as a query of its own. The texts also name the tests, and gtest wants those names
// distinct.
INSTANTIATE_TEST_SUITE_P(
    Table, Gathering,
    testing::Values(
        Case{"one read", {"abc\r\n"}, false, {Outcome::whole}, {"abc\r\n"}},
        Case{"LF only", {"abc\n"}, false, {Outcome::whole}, {"abc\n"}},
        Case{"CR LF in the next read",
             {"two.vesk", "\r\n"},
             false,
             {Outcome::partial, Outcome::whole},
             {"two.vesk\r\n"}},
        Case{"CR and LF apart",
             {"abc\r", "\n"},
             false,
             {Outcome::partial, Outcome::whole},
             {"abc\r\n"}},
        Case{"a byte at a time",
             {"a", "b", "c", "\r", "\n"},
             false,
             {Outcome::partial, Outcome::partial, Outcome::partial, Outcome::partial,
              Outcome::whole},
             {"abc\r\n"}},
        Case{"lines in one read are one query",
             {"a\r\nb\r\n"},
             false,
             {Outcome::whole},
             {"a\r\nb\r\n"}},
        Case{"a line end inside waits for the last",
             {"a\r\nb", "\r\n"},
             false,
             {Outcome::partial, Outcome::whole},
             {"a\r\nb\r\n"}},
        Case{"queries one after another",
             {"a\r\n", "bc", "\n"},
             false,
             {Outcome::whole, Outcome::partial, Outcome::whole},
             {"a\r\n", "bc\n"}},
        Case{"short reads are gathered too", {"\r\n"}, false, {Outcome::whole}, {"\r\n"}},
        Case{"the stream's end completes a query", {"abc"}, true, {Outcome::partial}, {"abc"}},
        Case{"a CR before the end stays", {"abc\r"}, true, {Outcome::partial}, {"abc\r"}},
        Case{"an end with nothing gathered", {"abc\n"}, true, {Outcome::whole}, {"abc\n"}},
        Case{"an end without bytes", {}, true, {}, {}},
        Case{"no line end, no end: nothing yet", {"abc"}, false, {Outcome::partial}, {}},
        Case{"the longest name in one read",
             {long_name + "\r\n"},
             false,
             {Outcome::whole},
             {long_name + "\r\n"}},
        Case{"the longest name gathered",
             {long_name, "\r\n"},
             false,
             {Outcome::partial, Outcome::whole},
             {long_name + "\r\n"}},
        Case{"the longest LF-only name",
             {long_name + "y", "\n"},
             false,
             {Outcome::partial, Outcome::whole},
             {long_name + "y\n"}},
        Case{"the bound reached without a line end",
             {std::string(limit, 'y')},
             false,
             {Outcome::too_long},
             {}},
        Case{"the line end one byte past the bound",
             {long_name + "y\r", "\n"},
             false,
             {Outcome::too_long, Outcome::whole},
             {"\n"}},
        Case{"past the bound across reads",
             {std::string(limit - 1, 'y'), "yy\r\n"},
             false,
             {Outcome::partial, Outcome::too_long},
             {}},
        Case{"nothing is kept after too long",
             {std::string(limit, 'y'), "ab\n"},
             false,
             {Outcome::too_long, Outcome::whole},
             {"ab\n"}}),
    [](const testing::TestParamInfo<Case>& test) { return case_name(test.param.what); });

TEST(GatheringPool, APartialQueryThatDoesNotFitIsDroppedAndTheOthersKeepTheirs) {
    QueryGatherer::Pool pool{8};
    std::vector<std::string> queries;
    const QueryGatherer::Whole take = [&](const char* data, size_t count) {
        queries.emplace_back(data, count);
    };
    // Declared after the pool and so destroyed before it, as a gatherer gives its bytes back on
    // destruction.
    QueryGatherer first{pool}, second{pool}, third{pool};
    EXPECT_EQ(first.read("abcde", 5, take), Outcome::partial);
    EXPECT_EQ(second.read("fgh", 3, take), Outcome::partial);
    // 5 + 3 fills the pool to its last byte, which is still allowed.
    EXPECT_EQ(pool.held(), 8u);
    // Bytes that complete a query go on at once and need no room, in one read or more.
    EXPECT_EQ(third.read("whole\r\n", 7, take), Outcome::whole);
    EXPECT_EQ(second.read("\n", 1, take), Outcome::whole);
    // The three bytes of "fgh" left with their query, so only "abcde" still counts.
    EXPECT_EQ(pool.held(), 5u);
    // Bytes that would wait do.
    EXPECT_EQ(second.read("ijkl", 4, take), Outcome::no_room);
    // 5 + 4 would make 9 of 8. The refused bytes are not kept in part, and the other gatherer's
    // five stay.
    EXPECT_EQ(second.held(), 0u);
    EXPECT_EQ(pool.held(), 5u);
    EXPECT_EQ(first.read("f", 1, take), Outcome::partial);
    EXPECT_EQ(first.read("g", 1, take), Outcome::partial);
    EXPECT_EQ(first.read("h", 1, take), Outcome::partial);
    // The ninth byte finds the pool full with this gatherer's own eight, and the refusal drops
    // those as well.
    EXPECT_EQ(first.read("i", 1, take), Outcome::no_room);
    EXPECT_EQ(pool.held(), 0u);
    // A refusal does not end the gatherer's use: the next query starts from nothing.
    EXPECT_EQ(second.read("xyz\r\n", 5, take), Outcome::whole);
    EXPECT_EQ(queries, (std::vector<std::string>{"whole\r\n", "fgh\n", "xyz\r\n"}));
}

// A full pool asks for room: made, the bytes wait; refused, the query goes.
TEST(GatheringPool, AFullPoolAsksForRoom) {
    QueryGatherer::Pool pool{8};
    QueryGatherer holder{pool};
    QueryGatherer asking{pool};
    const QueryGatherer::Whole take = [](const char*, size_t) {};
    ASSERT_EQ(holder.read("abcdefg", 7, take), Outcome::partial);
    std::vector<size_t> asked;
    // Runs inside the asking gatherer's read and frees the bytes of another one on the same pool;
    // true reports that room was made.
    const QueryGatherer::Room make = [&](size_t needed) {
        asked.push_back(needed);
        holder.clear();
        return true;
    };
    EXPECT_EQ(asking.read("xyz", 3, take, make), Outcome::partial);
    // The callback is told the shortfall, not the size of the read: 7 held + 3 new - 8 = 2.
    EXPECT_EQ(asked, std::vector<size_t>{2});
    EXPECT_EQ(pool.held(), 3u);
    const QueryGatherer::Room refuse = [](size_t) { return false; };
    EXPECT_EQ(holder.read("abcdefg", 7, take, refuse), Outcome::no_room);
    // The three bytes left are those of the other gatherer, which a refusal must not touch.
    EXPECT_EQ(pool.held(), 3u);
}

TEST(GatheringPool, AClearOrADestroyedGathererGivesItsBytesBack) {
    QueryGatherer::Pool pool{100};
    // Giving bytes back must not hand them on: a partial query that is cleared or destroyed never
    // reaches the callback.
    const QueryGatherer::Whole take = [](const char*, size_t) { ADD_FAILURE(); };
    QueryGatherer kept{pool};
    EXPECT_EQ(kept.read("abc", 3, take), Outcome::partial);
    {
        QueryGatherer gone{pool};
        EXPECT_EQ(gone.read("defg", 4, take), Outcome::partial);
        EXPECT_EQ(pool.held(), 7u);
    }
    EXPECT_EQ(pool.held(), 3u);
    kept.clear();
    EXPECT_EQ(pool.held(), 0u);
}

TEST(GatheringPool, TheConnectionMayCloseWhileItsQueryIsHandedOn) {
    QueryGatherer::Pool pool;
    QueryGatherer gatherer{pool};
    std::string taken;
    // Clears before it copies, on purpose: the bytes handed on must stay readable after the
    // gatherer has let go of its own.
    const QueryGatherer::Whole close_inside = [&](const char* data, size_t count) {
        gatherer.clear();  // a query too short closes its connection
        taken.assign(data, count);
    };
    EXPECT_EQ(gatherer.read("a", 1, close_inside), Outcome::partial);
    EXPECT_EQ(gatherer.read("\n", 1, close_inside), Outcome::whole);
    EXPECT_EQ(taken, "a\n");
    // The clear inside the callback and the end of the read must not both give back the waiting
    // "a", or the count would be off.
    EXPECT_EQ(pool.held(), 0u);
}

}  // namespace
