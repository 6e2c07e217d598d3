// The lookup core's resolves: sent together as soon as the owners reply is read, within a
// window, each value in its own entry whatever order the replies come in, none waited for
// past the lookup's deadline, and exactly one completion whatever fails. A fake record
// source shows the order of sends and reports; a stand-in daemon shows the library's part.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/mq.hpp"
#include "lookup/concurrent_resolution.hpp"
#include "lookup/lookup_core.hpp"
#include "lookup/owners_reading.hpp"
#include "test_quarnmq_peer.hpp"
#include "whois/whois_text.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The results a lookup completed with, to wait for, bounded.
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LookupResult> results;

    bool wait_for(size_t n) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, quarnmq_test::hang_bound,
                                [&] { return results.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock{mutex};
        return results.size();
    }
};

struct Recording final : LookupCompletion {
    explicit Recording(std::shared_ptr<Completions> into_) : into{std::move(into_)} {}
    void complete(LookupResult result) override {
        std::lock_guard lock{into->mutex};
        into->results.push_back(std::move(result));
        into->changed.notify_all();
    }
    std::shared_ptr<Completions> into;
};

// Keeps every resolve it is asked for until the test reports it.
struct FakeRecords final : RecordSource {
    struct Asked {
        VNSType type;
        Clock::time_point deadline;
        Done done;
    };
    void resolve(const std::string&, const std::string&, VNSType type, Clock::time_point deadline,
                 Done done) override {
        if (fails) fails();
        asked.push_back({type, deadline, std::move(done)});
        in_flight_at_most = std::max(in_flight_at_most, asked.size() - reported);
    }
    void report(size_t which, ValueState state, std::string value = {}) {
        ++reported;
        Done done = std::move(asked.at(which).done);
        done(state, std::move(value));
    }

    std::function<void()> fails;  // run before each resolve is taken
    std::vector<Asked> asked;
    size_t reported = 0;
    size_t in_flight_at_most = 0;
};

const std::string name = "abc";

LookupResult result_of(const std::string& reply) {
    return read_owners_reply(true, {"200", reply}, name, std::string(64, 'e'));
}

// A reply of count entries, each a record of type with its stored value sN.
std::string records(size_t count, int type = 0) {
    std::string reply = R"({"entries":[)";
    for (size_t i = 0; i < count; ++i)
        reply += (i ? "," : "") + std::string{R"({"encrypted_value":"s)"} + std::to_string(i) +
                 R"(","type":)" + std::to_string(type) + "}";
    return reply + "]}";
}

// The reading says what it left out and which bound it crossed: the entries, or the
// bytes of the member lines.
TEST(OwnersReading, TheEntriesLeftOutSayWhichBoundTheyCrossed) {
    const std::string big(max_answer_bytes / 2, 'v');
    const auto entry = [](const std::string& value) { return R"({"k":")" + value + R"("})"; };
    const auto list = [](size_t count, const std::string& element) {
        std::string text = R"({"entries":[)";
        for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
        return text + "]}";
    };
    const struct Case {
        const char* what;
        std::string reply;
        size_t kept, left_out;
        bool past_entries, past_bytes;
    } cases[] = {
        {"within both", list(3, "{}"), 3, 0, false, false},
        {"the entry bound", list(max_answer_entries + 2, "{}"), max_answer_entries, 2, true, false},
        {"the byte bound", list(3, entry(big)), 1, 2, false, true},
        {"an object past the bytes",
         R"({"entries":{"a":)" + entry(big) + R"(,"b":)" + entry(big) + R"(,"c":{}}})", 1, 2, false,
         true},
        {"a scalar past the bytes",
         R"({"entries":")" + std::string(max_answer_bytes, 'v') + R"("})", 0, 1, false, true},
    };
    for (const Case& c : cases) {
        const LookupResult result = result_of(c.reply);
        EXPECT_EQ(result.entries.size(), c.kept) << c.what;
        EXPECT_EQ(result.left_out.entries, c.left_out) << c.what;
        EXPECT_EQ(result.left_out.past_entry_bound, c.past_entries) << c.what;
        EXPECT_EQ(result.left_out.past_byte_bound, c.past_bytes) << c.what;
    }
}

TEST(ConcurrentResolution, BothResolvesGoOutBeforeEitherReplyAndValuesKeepTheirEntries) {
    auto fake = std::make_shared<FakeRecords>();
    auto completions = std::make_shared<Completions>();
    const auto deadline = Clock::now() + 1h;
    ConcurrentResolution::start(
        result_of(R"({"entries":[{"encrypted_value":"aa","type":0},)"
                  R"({"encrypted_value":"bb","type":2},{"note":"no type"}]})"),
        fake, deadline, std::make_unique<Recording>(completions));
    ASSERT_EQ(fake->asked.size(), 2u) << "the entry without a type is not asked for";
    EXPECT_EQ(fake->asked[0].type, vns::zorvel);
    EXPECT_EQ(fake->asked[1].type, vns::vesknet);
    EXPECT_EQ(fake->asked[0].deadline, deadline);

    fake->report(1, ValueState::decrypted, std::string(32, '\0'));
    EXPECT_EQ(completions->count(), 0u);
    fake->report(0, ValueState::decrypted, "\x01\x02");
    ASSERT_EQ(completions->count(), 1u);
    EXPECT_EQ(whois_text(completions->results[0]).text,
              "; entry 0 for abc\ntype: zorvel\nzorvel-id: 0102\n\n"
              "; entry 1 for abc\ntype: vesknet\naddress: " +
                  std::string(52, 'y') +
                  ".vesk\n\n"
                  "; entry 2 for abc\nnote: no type\n\n");
}

// The WHOIS text ends inside an entry whose stored value is no string: neither it nor
// those after it are resolved for it.
TEST(ConcurrentResolution, OnlyTheEntriesTheRenderingShowsAreResolved) {
    struct Shown final : LookupCompletion {
        void complete(LookupResult) override {}
        size_t entries_to_resolve(const LookupResult& result) const override {
            return whois_entries_with_values(result);
        }
    };
    auto fake = std::make_shared<FakeRecords>();
    ConcurrentResolution::start(
        result_of(R"({"entries":[{"type":0},{"encrypted_value":1,"type":0},)"
                  R"({"type":2}]})"),
        fake, Clock::now() + 1h, std::make_unique<Shown>());
    ASSERT_EQ(fake->asked.size(), 1u);
    fake->report(0, ValueState::unanswered);
}

// At most a window in flight: each report lets the next one go, until all are back.
TEST(ConcurrentResolution, AWindowOfResolvesIsInFlightAtOnce) {
    constexpr size_t entries = 3 * ConcurrentResolution::window + 1;
    auto fake = std::make_shared<FakeRecords>();
    auto completions = std::make_shared<Completions>();
    ConcurrentResolution::start(result_of(records(entries)), fake, Clock::now() + 1h,
                                std::make_unique<Recording>(completions));
    ASSERT_EQ(fake->asked.size(), ConcurrentResolution::window);
    for (size_t i = 0; i < entries; ++i) {
        EXPECT_EQ(fake->asked.size(), std::min(entries, ConcurrentResolution::window + i));
        EXPECT_EQ(completions->count(), 0u);
        fake->report(i, ValueState::undecryptable);
    }
    EXPECT_EQ(fake->in_flight_at_most, ConcurrentResolution::window);
    ASSERT_EQ(completions->count(), 1u);
    EXPECT_EQ(completions->results[0].entries.size(), entries);
}

// However its resolves end, a lookup completes once, each entry with its own outcome.
TEST(ConcurrentResolution, ALookupCompletesOnceWhateverItsResolvesDo) {
    const struct Case {
        const char* what;
        std::function<void()> fails;  // in the source, as a resolve is sent
        bool report;                  // whether the test reports the resolves sent
        ValueState state;
        std::string text_has;
    } cases[] = {
        {"the source throws", [] { throw std::runtime_error{"no way out"}; }, false,
         ValueState::raised,
         "; entry 0 for abc\ntype: zorvel\n; exception thrown while parsing response: no way out"},
        {"the source throws no exception class", [] { throw 7; }, false, ValueState::unanswered,
         "encrypted-value: s0\n"},
        {"the source drops its reports",
         {},
         false,
         ValueState::unanswered,
         "encrypted-value: s1\n"},
        {"the reports come twice", {}, true, ValueState::undecryptable, "encrypted-value: s1\n"},
    };
    for (const Case& c : cases) {
        auto completions = std::make_shared<Completions>();
        {
            auto fake = std::make_shared<FakeRecords>();
            fake->fails = c.fails;
            ConcurrentResolution::start(result_of(records(2)), fake, Clock::now() + 1h,
                                        std::make_unique<Recording>(completions));
            for (size_t i = 0; c.report && i < fake->asked.size(); ++i) {
                RecordSource::Done again = fake->asked[i].done;
                fake->report(i, c.state);
                again(ValueState::decrypted, "late");
            }
            fake->asked.clear();  // every report not made is dropped
        }
        ASSERT_EQ(completions->count(), 1u) << c.what;
        const LookupResult& result = completions->results[0];
        for (const LookupEntry& entry : result.entries) EXPECT_EQ(entry.state, c.state) << c.what;
        EXPECT_NE(whois_text(result).text.find(c.text_has), std::string::npos) << c.what;
    }
}

// Against a stand-in daemon through the library: a names-to-owners reply of two records,
// then what the daemon does with their resolves.
class LookupCoreTest : public ::testing::Test {
  protected:
    using Frames = quarnmq_test::Frames;

    // Answers the owners request with two records; the resolves go to on_resolve.
    std::vector<Frames> respond(const Frames& request) {
        if (request.at(0) == "rpc.vns_names_to_owners")
            return {{"REPLY", request.at(1), "200", records(2), ""}};
        std::lock_guard lock{mutex_};
        resolves_.push_back(request);
        ++resolves_seen_;
        changed_.notify_all();
        return on_resolve_(resolves_);
    }
    bool wait_resolves(size_t n) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, quarnmq_test::hang_bound,
                                 [&] { return resolves_seen_ >= n; });
    }

    // What the daemon does with the resolves held so far; set before the lookup (the
    // daemon's thread reads it under the lock).
    void on_resolve(std::function<std::vector<Frames>(std::vector<Frames>& held)> respond) {
        std::lock_guard lock{mutex_};
        on_resolve_ = std::move(respond);
    }

    std::function<std::vector<Frames>(std::vector<Frames>& held)> on_resolve_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frames> resolves_;
    size_t resolves_seen_ = 0;
    quarnmq_test::Peer peer_{"tcp://127.0.0.1:*", [this](const Frames& r) { return respond(r); }};
};

// The daemon holds the first resolve until the second has come, then answers both, the
// second first: both were in flight at once, and each reply reaches its own entry.
TEST_F(LookupCoreTest, TheResolvesAreInFlightTogether) {
    on_resolve([](std::vector<Frames>& held) -> std::vector<Frames> {
        if (held.size() < 2) return {};
        return {{"REPLY", held[1].at(1), "200", R"({"encrypted_value":"00","nonce":"00"})"},
                {"REPLY", held[0].at(1), "500"}};
    });
    auto mq = std::make_shared<MQ>(quarnmq::address{peer_.endpoint()}, false);
    LookupCore core{mq, {}};
    auto completions = std::make_shared<Completions>();
    core.look_up(name, Clock::now() + 1h, std::make_unique<Recording>(completions));
    ASSERT_TRUE(completions->wait_for(1));
    const LookupResult& result = completions->results[0];
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0].state, ValueState::unanswered);     // a status part alone
    EXPECT_EQ(result.entries[1].state, ValueState::undecryptable);  // a body that does not open
}

// A daemon that never answers the resolves: the lookup completes at its deadline, long
// before the library's time-out, and the text shows the stored values.
TEST_F(LookupCoreTest, AResolveThatNeverAnswersEndsAtTheDeadline) {
    on_resolve([](std::vector<Frames>&) { return std::vector<Frames>{}; });
    auto mq = std::make_shared<MQ>(quarnmq::address{peer_.endpoint()}, false);
    mq->request_timeout(2 * quarnmq_test::hang_bound);  // a wait to the time-out fails the test
    LookupCore core{mq, {}};
    auto completions = std::make_shared<Completions>();
    core.look_up(name, Clock::now() + 200ms, std::make_unique<Recording>(completions));
    ASSERT_TRUE(completions->wait_for(1));
    EXPECT_EQ(whois_text(completions->results[0]).text,
              "; entry 0 for abc\ntype: zorvel\nencrypted-value: s0\n\n"
              "; entry 1 for abc\ntype: zorvel\nencrypted-value: s1\n\n");
}

// The library stops while the resolves wait: the lookup still completes, once.
TEST_F(LookupCoreTest, ALibraryThatStopsStillCompletesTheLookup) {
    on_resolve([](std::vector<Frames>&) { return std::vector<Frames>{}; });
    auto completions = std::make_shared<Completions>();
    {
        auto mq = std::make_shared<MQ>(quarnmq::address{peer_.endpoint()}, false);
        mq->request_timeout(2 * quarnmq_test::hang_bound);
        LookupCore core{mq, {}};
        core.look_up(name, Clock::now() + 1h, std::make_unique<Recording>(completions));
        ASSERT_TRUE(wait_resolves(2));
        EXPECT_EQ(completions->count(), 0u);
    }
    ASSERT_TRUE(completions->wait_for(1));
    EXPECT_EQ(completions->count(), 1u);
    for (const LookupEntry& entry : completions->results[0].entries)
        EXPECT_EQ(entry.state, ValueState::unanswered);
}

}  // namespace
