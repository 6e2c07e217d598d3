// Admission without sockets: back-pressure at the query cap, held blocks and waiting
// connections served in arrival order, idle timers, the drain of a stop, and the one
// delivery that ends every query, even when composing its answer throws.
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "uvlite/loop.hpp"
#include "uvlite/timer.hpp"
#include "whois/admission.hpp"
#include "whois/answer_delivery.hpp"
#include "whois/compose_answer.hpp"

namespace {

// Records what admission tells it; a block it takes starts a query, as the server's does.
class FakeConnection final : public AdmittedConnection {
  public:
    explicit FakeConnection(Admission& admission) : admission{admission} {}

    void Read(bool on) override { reading = on; }
    void IdleTimer(bool on) override { idle = on; }
    void Close() override { ++closes; }
    bool InputWaiting() const override { return input_waiting; }
    void Intake(const char* data, size_t count) override {
        taken.emplace_back(data, count);
        admission.QueryStarted(*this);
    }

    Admission& admission;
    bool reading = false;
    bool idle = false;
    bool input_waiting = false;
    int closes = 0;
    std::vector<std::string> taken;
};

class AdmissionTest : public testing::Test {
  protected:
    static constexpr size_t connection_cap = 8;

    // Accepts a connection from the listener; false when admission would not.
    FakeConnection* Connect() {
        const size_t before = accepted_.size();
        admission_.ListenerReady();
        return accepted_.size() > before ? accepted_.back().get() : nullptr;
    }

    size_t cap_ = 2;
    std::vector<std::unique_ptr<FakeConnection>> accepted_;
    Admission admission_{[this] { return cap_; }, connection_cap, 4,
                         [this] {
                             accepted_.push_back(std::make_unique<FakeConnection>(admission_));
                             admission_.Accepted(*accepted_.back());
                             return true;
                         }};
};

// Admission belongs to the thread that made it; a call from any other stops the process.
using AdmissionDeathTest = AdmissionTest;

TEST_F(AdmissionDeathTest, ACallFromAnotherThreadStopsTheProcessNamingTheRule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement starts a thread
    EXPECT_DEATH(std::thread{[&] { Connect(); }}.join(),
                 "thread rule broken: admission: the loop thread only.*ListenerReady");
}

TEST_F(AdmissionTest, AtTheCapNothingIsReadAndTheListenerWaits) {
    FakeConnection* a = Connect();
    FakeConnection* b = Connect();
    FakeConnection* silent = Connect();
    ASSERT_TRUE(a && b && silent);
    EXPECT_TRUE(silent->reading && silent->idle);

    admission_.Block(*a, "a\r\n", 3);
    EXPECT_TRUE(a->reading);
    EXPECT_FALSE(a->idle) << "a query is under way";
    admission_.Block(*b, "b\r\n", 3);
    EXPECT_EQ(admission_.queries(), 2u);
    for (FakeConnection* connection : {a, b, silent}) {
        EXPECT_FALSE(connection->reading);
        EXPECT_EQ(connection->state(), Admission::State::paused);
    }
    EXPECT_TRUE(silent->idle) << "a waiting connection keeps its idle time-out";
    EXPECT_EQ(Connect(), nullptr) << "accepted at the cap";

    admission_.QueryFinished(a);
    EXPECT_TRUE(silent->reading);
    EXPECT_EQ(accepted_.size(), 4u) << "the waiting connection was not accepted";
}

TEST_F(AdmissionTest, HeldBlocksAreTakenInArrivalOrderAsRoomComes) {
    FakeConnection* a = Connect();
    FakeConnection* b = Connect();
    FakeConnection* c = Connect();
    FakeConnection* d = Connect();
    admission_.Block(*a, "a\r\n", 3);
    admission_.Block(*b, "b\r\n", 3);
    // Blocks read in the same turn as the one that filled the cap.
    admission_.Block(*d, "dd\r\n", 4);
    admission_.Block(*c, "ccc\r\n", 5);
    EXPECT_EQ(d->state(), Admission::State::held);
    EXPECT_FALSE(d->idle) << "a query waits";
    EXPECT_EQ(admission_.held_bytes(), 9u);

    admission_.QueryFinished(a);
    EXPECT_EQ(d->taken, std::vector<std::string>{"dd\r\n"});
    EXPECT_TRUE(c->taken.empty()) << "taken past the cap";
    admission_.QueryFinished(b);
    EXPECT_EQ(c->taken, std::vector<std::string>{"ccc\r\n"});
    EXPECT_EQ(admission_.held_bytes(), 0u);
    EXPECT_EQ(admission_.queries(), 2u);
}

TEST_F(AdmissionTest, HeldCopiesStayWithinTheirBound) {
    while (Connect() != nullptr) {
    }
    admission_.Block(*accepted_[0], "a\r\n", 3);
    admission_.Block(*accepted_[1], "b\r\n", 3);
    const std::string block(64 * 1024, 'x');
    for (size_t i = 2; i < accepted_.size(); ++i)
        admission_.Block(*accepted_[i], block.data(), block.size());
    EXPECT_LE(admission_.held_bytes(), Admission::held_back_limit);
    size_t closed = 0;
    for (auto& connection : accepted_) closed += connection->closes;
    EXPECT_EQ(closed, accepted_.size() - 2 - Admission::held_back_limit / block.size());
}

TEST_F(AdmissionTest, ConnectionsAreBoundedAndAGoneOneLetsTheNextIn) {
    while (Connect() != nullptr) {
    }
    EXPECT_EQ(admission_.connections(), connection_cap);
    FakeConnection& first = *accepted_.front();
    admission_.PeerGone(first);
    EXPECT_EQ(first.closes, 1);
    admission_.Forget(first);
    EXPECT_EQ(accepted_.size(), connection_cap + 1) << "the waiting connection was not accepted";
}

TEST_F(AdmissionTest, APeerGoneWithAQueryUnderWayStaysOpenForTheAnswer) {
    FakeConnection* a = Connect();
    admission_.Block(*a, "a\r\n", 3);
    admission_.PeerGone(*a);
    EXPECT_EQ(a->closes, 0);
}

TEST_F(AdmissionTest, ACapOfNoneStillLetsOneQueryThrough) {
    cap_ = 0;  // the library could not start a single thread for callbacks
    FakeConnection* a = Connect();
    ASSERT_NE(a, nullptr);
    admission_.Block(*a, "a\r\n", 3);
    EXPECT_EQ(a->taken.size(), 1u);
    EXPECT_FALSE(a->reading);
}

// A stop closes what is idle when told to and waits for every query, held or under way,
// and for every connection that has a query on its way in.
TEST_F(AdmissionTest, ADrainFinishesWhatIsUnderWayAndEndsWhenAllHaveGone) {
    FakeConnection* busy = Connect();
    FakeConnection* other = Connect();
    FakeConnection* held = Connect();
    FakeConnection* arriving = Connect();
    FakeConnection* idle = Connect();
    admission_.Block(*busy, "a\r\n", 3);
    admission_.Block(*other, "b\r\n", 3);
    admission_.Block(*held, "c\r\n", 3);  // at the cap: held back
    arriving->input_waiting = true;
    ASSERT_EQ(held->state(), Admission::State::held);

    int drained = 0;
    admission_.Drain([&] { ++drained; });
    EXPECT_EQ(idle->closes, 0) << "closed before its grace";
    admission_.CloseIdle();
    EXPECT_EQ(idle->closes, 1);
    for (FakeConnection* kept : {busy, other, held, arriving}) EXPECT_EQ(kept->closes, 0);
    admission_.Forget(*idle);
    EXPECT_EQ(Connect(), nullptr) << "accepted while draining";

    admission_.QueryFinished(busy);
    EXPECT_EQ(held->taken.size(), 1u) << "the held query was dropped";
    admission_.QueryFinished(other);
    ASSERT_TRUE(arriving->reading) << "the arriving query is not read";
    admission_.Block(*arriving, "d\r\n", 3);
    EXPECT_EQ(arriving->taken.size(), 1u) << "the arriving query was refused";
    for (FakeConnection* done : {busy, other, held, arriving}) {
        admission_.Close(*done);
        admission_.Forget(*done);
    }
    EXPECT_EQ(drained, 0) << "drained with queries under way";
    for (int i = 0; i < 2; ++i) admission_.QueryFinished(nullptr);
    EXPECT_EQ(drained, 1);
}

TEST_F(AdmissionTest, ADrainWithNothingOpenEndsAtOnce) {
    int drained = 0;
    admission_.Drain([&] { ++drained; });
    EXPECT_EQ(drained, 1);
}

// Runs the loop until delivered has something, or a bounded number of turns; a timer keeps
// the loop alive meanwhile (the hand-over alone does not).
void RunUntilDelivered(const std::shared_ptr<uvlite::Loop>& loop,
                       const std::vector<std::string>& delivered) {
    auto keep_alive = uvlite::Timer::create(loop);
    keep_alive->start(std::chrono::seconds{10});
    for (int turn = 0; turn < 100 && delivered.empty(); ++turn) loop->run(UV_RUN_NOWAIT);
    keep_alive->close();
    loop->run(UV_RUN_NOWAIT);
}

// A query whose answer composition throws still ends exactly once: one close, its place
// released, and an answer that says as much as could be composed.
struct ThrowCase {
    const char* name;
    void (*raise)();
    const char* answer_ends_with;  // "" for no answer at all
};

class ThrowingResolver : public testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingResolver, EndsInOneCloseAndReleasesThePlace) {
    const ThrowCase& which = GetParam();
    std::shared_ptr<uvlite::Loop> loop = uvlite::Loop::get_default();
    Admission admission{[] { return 1; }, 1, 4, [] { return false; }};
    FakeConnection connection{admission};
    admission.Accepted(connection);
    admission.Block(connection, "abc\r\n", 5);
    ASSERT_EQ(admission.queries(), 1u);

    std::vector<std::string> delivered;
    {
        AnswerDelivery delivery{loop, [&](std::string answer) {
                                    delivered.push_back(std::move(answer));
                                    admission.Close(connection);
                                    admission.QueryFinished(&connection);
                                }};
        const Resolver resolve = [&](std::string, std::string,
                                     VNSType) -> std::optional<std::string> {
            which.raise();
            return std::nullopt;
        };
        const std::vector<std::string> parts{"200", R"({"entries":[{"type":0}]})"};
        deliver_composed(delivery,
                         [&] { return compose_answer(true, parts, "abc", "00", resolve); });
    }
    RunUntilDelivered(loop, delivered);

    ASSERT_EQ(delivered.size(), 1u);
    const std::string ending = which.answer_ends_with;
    EXPECT_TRUE(ending.empty() ? delivered[0].empty()
                               : delivered[0].size() >= ending.size() &&
                                     delivered[0].compare(delivered[0].size() - ending.size(),
                                                          ending.size(), ending) == 0)
        << delivered[0];
    EXPECT_EQ(connection.closes, 1);
    EXPECT_EQ(admission.queries(), 0u);
    admission.Forget(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Raised, ThrowingResolver,
    testing::Values(ThrowCase{"runtime_error", [] { throw std::runtime_error{"resolver broke"}; },
                              "; exception thrown while parsing response: resolver broke"},
                    ThrowCase{"bad_alloc", [] { throw std::bad_alloc{}; }, "std::bad_alloc"},
                    ThrowCase{"not_an_exception_class", [] { throw 42; }, ""}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return std::string{info.param.name}; });

TEST(AnswerDeliveryTest, ADeliveryNeverMadeStillEndsTheQueryOnce) {
    std::shared_ptr<uvlite::Loop> loop = uvlite::Loop::get_default();
    std::vector<std::string> delivered;
    {
        AnswerDelivery delivery{loop, [&](std::string answer) { delivered.push_back(answer); }};
    }
    RunUntilDelivered(loop, delivered);
    EXPECT_EQ(delivered, std::vector<std::string>{""});
}

}  // namespace
