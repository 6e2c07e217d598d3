// Admission without sockets: the query cap and the blocks held back at it, the connection
// cap, how both are shared among client addresses, the counts and log lines of what was
// shed, idle timers, the drain of a stop, and the one delivery that ends every query, even
// when composing its answer throws.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "front_door/admission.hpp"
#include "front_door/client_address.hpp"
#include "front_door/connection_cap.hpp"
#include "front_door/shed_log.hpp"
#include "result_filler.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/timer.hpp"
#include "whois/answer_delivery.hpp"
#include "whois/whois_text.hpp"

namespace {

// "192.0.2.1" or "2001:db8::1" as the peer address of an accepted socket.
ClientAddress Address(const std::string& text) {
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1)
        in.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1)
        in6.sin6_family = AF_INET6;
    return ClientAddress::of(peer);
}

using Kind = Admission::Effect::Kind;

// Nothing the effects carry out can leave a connection counted closed with its socket open.
static_assert(noexcept(std::declval<AdmittedConnection&>().Close()));

// Records the effects admission decides for it; the one of kind fails throws.
class FakeConnection final : public AdmittedConnection {
  public:
    explicit FakeConnection(std::string address_, std::optional<Kind> fails_ = {})
        : address{std::move(address_)}, fails{fails_} {}

    void Read(bool on) override {
        Carrying(on ? Kind::read : Kind::stop_reading);
        reading = on;
    }
    void IdleTimer(bool on) override {
        Carrying(on ? Kind::idle_timer : Kind::no_idle_timer);
        idle = on;
        if (on) ++idle_starts;
    }
    void Close() noexcept override { ++closes; }
    bool InputWaiting() const override { return input_waiting; }
    void Intake(const char* data, size_t count) override {
        Carrying(Kind::start_query);
        taken.emplace_back(data, count);
    }
    bool ResetByPeer() const override { return reset; }

    void Carrying(Kind kind) const {
        if (kind == fails) throw std::runtime_error{"broke"};
    }

    const std::string address;
    const std::optional<Kind> fails;
    bool reading = false;
    bool idle = false;
    bool input_waiting = false;
    int idle_starts = 0;
    int closes = 0;
    bool reset = false;
    std::vector<std::string> taken;
};

// Admission driven as the server drives it: after every event its effects are carried
// out, the connections' on FakeConnection, the others through these hooks; a block taken
// at once goes to its connection's Intake. An effect of a kind in fail_once throws, once.
class Driven final : public AdmissionDriver {
  public:
    Driven(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
           std::function<uint64_t()> now = {})
        : core{std::move(cap), max_connections, per_connection_cap, std::move(now)} {}

    std::function<void()> on_accept;  // none: the accept fails
    std::function<void()> on_next_turn;
    std::vector<Kind> fail_once;
    std::vector<std::string> lines;
    std::vector<uint64_t> later;
    std::vector<std::string> faults;  // what the effects that threw said
    Admission::Shed reported;         // the totals as of the last carrying out

    void ListenerReady() { Then(&Admission::ListenerReady); }
    void TurnBegins() { Then(&Admission::TurnBegins); }
    void ReportDue() { Then(&Admission::ReportDue); }
    void Accepted(AdmittedConnection& connection, const ClientAddress& address) {
        core.Accepted(connection, address);
        Carry();
    }
    bool Block(AdmittedConnection& connection, const char* data, size_t count) {
        const bool now = core.Block(connection, data, count);
        if (now) connection.Intake(data, count);
        Carry();
        return now;
    }
    void QueryFinished(AdmittedConnection* connection) {
        core.QueryFinished(connection);
        Carry();
    }
    // As the server ends a query: its connection closed first (after its answer), then
    // the query counted as ended, then the effects of both carried out.
    void Answered(AdmittedConnection& connection) {
        core.Close(connection);
        core.QueryFinished(&connection);
        Carry();
    }
    void PeerGone(AdmittedConnection& connection) { Then(&Admission::PeerGone, connection); }
    void Partial(AdmittedConnection& connection, size_t bytes) {
        core.Partial(connection, bytes);
        Carry();
    }
    bool MakePartialRoom(AdmittedConnection& connection, size_t needed) {
        const bool made = core.MakePartialRoom(connection, needed);
        Carry();
        return made;
    }
    void Close(AdmittedConnection& connection) { Then(&Admission::Close, connection); }
    void RequestBegan(AdmittedConnection& connection) {
        Then(&Admission::RequestBegan, connection);
    }
    void RequestEnded(AdmittedConnection& connection) {
        Then(&Admission::RequestEnded, connection);
    }
    void Forget(AdmittedConnection& connection) { Then(&Admission::Forget, connection); }
    void Drain(std::function<void()> drained) {
        on_drained_ = std::move(drained);
        Then(&Admission::Drain);
    }
    void CloseIdle(bool partial_too) {
        core.CloseIdle(partial_too);
        Carry();
    }

    size_t queries() const { return core.queries(); }
    size_t connections() const { return core.connections(); }
    size_t held_bytes() const { return core.held_bytes(); }
    Admission::Shed shed() const { return core.shed(); }
    std::pair<size_t, size_t> of(const ClientAddress& address) const { return core.of(address); }

    Admission core;

  private:
    template <typename... Params, typename... Args>
    void Then(void (Admission::*event)(Params...), Args&&... args) {
        (core.*event)(std::forward<Args>(args)...);
        Carry();
    }
    void Carry() {
        carry_out(core, *this);
        reported = core.shed();
    }
    void Carrying(Kind kind) {
        const auto failing = std::find(fail_once.begin(), fail_once.end(), kind);
        if (failing == fail_once.end()) return;
        fail_once.erase(failing);
        throw std::runtime_error{"broke"};
    }
    void Accept() override {
        Carrying(Kind::accept);
        if (on_accept)
            on_accept();
        else
            core.AcceptFailed();
    }
    void NextTurn() override {
        Carrying(Kind::next_turn);
        if (on_next_turn) on_next_turn();
    }
    void Line(std::string line) override {
        Carrying(Kind::log);
        lines.push_back(std::move(line));
    }
    void ReportLater(uint64_t delay) override {
        Carrying(Kind::report_later);
        later.push_back(delay);
    }
    void Drained() override {
        Carrying(Kind::drained);
        if (on_drained_) on_drained_();
    }
    void Threw() noexcept override {
        try {
            throw;
        } catch (const std::exception& error) {
            faults.emplace_back(error.what());
        }
    }

    std::function<void()> on_drained_;
};

class AdmissionTest : public testing::Test {
  protected:
    static constexpr size_t connection_cap = 8;

    // Accepts a connection from address, on a turn of its own.
    FakeConnection* Connect(const std::string& address = "192.0.2.1") {
        if (std::exchange(turn_asked_, false)) admission_.TurnBegins();
        connecting_ = address;
        admission_.ListenerReady();
        return accepted_.back().get();
    }
    // A connection of address that sends a query (taken or held).
    FakeConnection* Ask(const std::string& address, const std::string& query = "q\r\n") {
        FakeConnection* connection = Connect(address);
        admission_.Block(*connection, query.data(), query.size());
        return connection;
    }
    // Every accepted connection that was closed, in the order accepted, by address.
    std::vector<std::string> Closed() const {
        std::vector<std::string> closed;
        for (const auto& connection : accepted_)
            if (connection->closes > 0) closed.push_back(connection->address);
        return closed;
    }

    void SetUp() override {
        admission_.on_accept = [this] {
            accepted_.push_back(std::make_unique<FakeConnection>(connecting_, fails_));
            if (arrives_)
                admission_.core.Arriving(*accepted_.back());
            else
                admission_.core.Accepted(*accepted_.back(), Address(connecting_));
        };
        admission_.on_next_turn = [this] { turn_asked_ = true; };
    }

    size_t cap_ = 2;
    uint64_t now_ = 1000;
    std::string connecting_;
    bool arrives_ = false;       // accepted connections arrive (a balancer's, before its header)
    std::optional<Kind> fails_;  // the effect that throws for connections accepted from now
    bool turn_asked_ = false;
    std::vector<std::unique_ptr<FakeConnection>> accepted_;
    Driven admission_{[this] { return cap_; }, connection_cap, 4, [this] { return now_; }};
    std::vector<std::string>& lines_ = admission_.lines;
    std::vector<uint64_t>& later_ = admission_.later;
    Admission::Shed& reported_ = admission_.reported;  // the totals as the server sees them
};

// Admission belongs to the thread that made it; a call from any other stops the process.
using AdmissionDeathTest = AdmissionTest;

TEST_F(AdmissionDeathTest, ACallFromAnotherThreadStopsTheProcessNamingTheRule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement starts a thread
    EXPECT_DEATH(std::thread{[&] { Connect(); }}.join(),
                 "thread rule broken: admission: the loop thread only.*ListenerReady");
}

TEST_F(AdmissionTest, AtTheQueryCapABlockIsHeldAndTheRestGoesOn) {
    FakeConnection* a = Ask("192.0.2.1");
    FakeConnection* silent = Connect("192.0.2.1");
    FakeConnection* b = Ask("192.0.2.1");
    EXPECT_FALSE(a->idle) << "a query is under way";
    EXPECT_EQ(admission_.queries(), 2u);
    EXPECT_TRUE(silent->reading && silent->idle) << "an idle connection costs nothing at the cap";

    FakeConnection* c = Ask("192.0.2.2", "ccc\r\n");
    EXPECT_EQ(c->state(), Admission::State::held);
    EXPECT_FALSE(c->reading);
    EXPECT_TRUE(c->idle) << "a held connection keeps an idle time-out";
    EXPECT_EQ(admission_.held_bytes(), 5u);
    EXPECT_EQ(admission_.connections(), 4u) << "accepting stops at the query cap";

    admission_.Answered(*b);
    EXPECT_EQ(c->taken, std::vector<std::string>{"ccc\r\n"});
    EXPECT_TRUE(c->reading);
    EXPECT_FALSE(c->idle);
    EXPECT_EQ(admission_.held_bytes(), 0u);
    EXPECT_EQ(admission_.of(Address("192.0.2.2")), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(admission_.of(Address("192.0.2.1")), std::make_pair(size_t{3}, size_t{1}));
}

TEST_F(AdmissionTest, HeldBlocksAreTakenRoundRobinByAddressInArrivalOrderWithinOne) {
    cap_ = 1;
    FakeConnection* first = Ask("192.0.2.9");
    std::vector<FakeConnection*> held;
    for (const char* address :
         {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.2"})
        held.push_back(Ask(address, std::to_string(held.size()) + "\r\n"));
    std::vector<std::string> order;
    FakeConnection* finished = first;
    for (size_t i = 0; i < held.size(); ++i) {
        admission_.Answered(*finished);
        for (FakeConnection* connection : held)
            if (connection->taken.size() == 1 && connection->queries() == 1) finished = connection;
        order.push_back(finished->taken.front().substr(0, 1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "3", "4", "1", "5", "2"}));
}

// Above the connection cap, the address holding the most gives a connection up.
struct RoomCase {
    const char* name;
    // Connections made first, in this order: an address and what each does: 'i' idle,
    // 'q' a query taken, 'h' a query held (the query cap is 2 plus the 'q's).
    std::vector<std::pair<const char*, const char*>> made;
    const char* newcomer;
    // The index among `made` of the connection closed, or -1 for the newcomer refused.
    int closed;
};

class ConnectionCap : public AdmissionTest, public testing::WithParamInterface<RoomCase> {};

TEST_P(ConnectionCap, TheAddressHoldingTheMostGivesOneUp) {
    const RoomCase& which = GetParam();
    cap_ = 0;
    for (const auto& [address, kinds] : which.made)
        for (const char* kind = kinds; *kind != '\0'; ++kind) cap_ += *kind == 'q';
    cap_ = std::max<size_t>(cap_, 1);
    std::string made;  // the kind of each, in the order made
    for (const auto& [address, kinds] : which.made)
        for (const char* kind = kinds; *kind != '\0'; made += *kind++)
            *kind == 'i' ? Connect(address) : Ask(address);
    ASSERT_EQ(admission_.connections(), connection_cap);
    const size_t held_before = admission_.held_bytes();
    ASSERT_EQ(admission_.shed().refused + admission_.shed().evicted, 0u);

    FakeConnection* newcomer = Connect(which.newcomer);
    EXPECT_EQ(admission_.connections(), connection_cap);
    if (which.closed < 0) {
        EXPECT_EQ(newcomer->closes, 1);
        EXPECT_EQ(admission_.shed().refused, 1u);
        EXPECT_EQ(Closed(), std::vector<std::string>{which.newcomer});
    } else {
        EXPECT_EQ(newcomer->closes, 0);
        EXPECT_EQ(admission_.shed().evicted, 1u);
        EXPECT_EQ(accepted_[which.closed]->closes, 1);
        EXPECT_EQ(Closed().size(), 1u);
        EXPECT_EQ(held_before - admission_.held_bytes(), made[which.closed] == 'h' ? 3u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Newcomer, ConnectionCap,
    testing::Values(
        RoomCase{"alone_its_longest_idle_goes", {{"192.0.2.1", "iiiiiiii"}}, "192.0.2.1", 0},
        RoomCase{"the_most_holding_gives_its_longest_idle",
                 {{"192.0.2.2", "ii"}, {"192.0.2.1", "qiiiii"}},
                 "192.0.2.3",
                 3},
        RoomCase{"its_newest_held_when_none_idle",
                 {{"192.0.2.2", "ii"}, {"192.0.2.1", "qqhhhh"}},
                 "192.0.2.3",
                 7},
        RoomCase{
            "ipv6_by_64",
            {{"2001:db8:0:1::1", "iii"}, {"2001:db8:0:2::1", "i"}, {"2001:db8:0:1::2", "iiii"}},
            "2001:db8:0:2::1",
            0},
        RoomCase{"ipv6_by_48_then_by_64",
                 {{"2001:db8:b:1::1", "iii"},
                  {"2001:db8:a:1::1", "i"},
                  {"2001:db8:a:2::1", "ii"},
                  {"2001:db8:a:1::2", "i"},
                  {"2001:db8:a:3::1", "i"}},
                 "2001:db8:b:1::2",
                 3},
        RoomCase{"past_the_most_holding_when_it_has_all_under_way",
                 {{"192.0.2.2", "ii"}, {"192.0.2.1", "qqqqqq"}},
                 "192.0.2.3",
                 0},
        RoomCase{"ties_go_to_the_longest_idle",
                 {{"192.0.2.1", "q"},
                  {"192.0.2.2", "q"},
                  {"192.0.2.3", "i"},
                  {"192.0.2.4", "q"},
                  {"192.0.2.5", "i"},
                  {"192.0.2.6", "i"},
                  {"192.0.2.7", "q"},
                  {"192.0.2.8", "i"}},
                 "192.0.2.9",
                 2},
        RoomCase{"refused_when_nothing_anywhere_may_close",
                 {{"192.0.2.2", "qq"}, {"192.0.2.1", "qqqqqq"}},
                 "192.0.2.3",
                 -1},
        RoomCase{"refused_when_it_is_the_only_idle_one_of_its_address",
                 {{"192.0.2.1", "qqqqqqqq"}},
                 "192.0.2.1",
                 -1}),
    [](const testing::TestParamInfo<RoomCase>& test) { return std::string{test.param.name}; });

// A turn accepts a bounded number, and at the cap sheds a bounded number; the rest wait
// in the listener for the next turn.
TEST_F(AdmissionTest, ATurnShedsABoundedNumberAtTheCap) {
    admission_.TurnBegins();
    connecting_ = "192.0.2.1";
    for (size_t i = 0; i < 4 * Admission::max_sheds_per_turn; ++i) admission_.ListenerReady();
    EXPECT_EQ(accepted_.size(), connection_cap + Admission::max_sheds_per_turn);
    EXPECT_EQ(admission_.connections(), connection_cap);
    ASSERT_TRUE(turn_asked_);
    turn_asked_ = false;
    admission_.TurnBegins();  // takes the one left waiting in the listener
    EXPECT_EQ(accepted_.size(), connection_cap + Admission::max_sheds_per_turn + 1);
}

TEST(AdmissionTurnTest, ATurnAcceptsABoundedNumber) {
    size_t accepted = 0;
    int turns = 0;
    Driven admission{[] { return 1; }, 1000, 1};
    admission.on_accept = [&] { ++accepted; };
    admission.on_next_turn = [&] { ++turns; };
    for (size_t i = 0; i < 2 * Admission::max_accepts_per_turn; ++i) admission.ListenerReady();
    EXPECT_EQ(accepted, Admission::max_accepts_per_turn);
    EXPECT_EQ(turns, 1) << "one next turn asked for";
    admission.TurnBegins();
    EXPECT_EQ(accepted, Admission::max_accepts_per_turn + 1);
}

// An effect that throws is reported, and the others of its batch are carried out all the
// same. At the connection cap a newcomer whose own effect throws is closed (admission
// can no longer say what it reads or when it times out), and the connection evicted for
// it in the same batch is closed and logged: admission's count and the sockets agree.
struct FailingCase {
    const char* name;
    Kind fails;
};

class FailingEffect : public AdmissionTest, public testing::WithParamInterface<FailingCase> {};

TEST_P(FailingEffect, IsReportedAndTheRestOfItsBatchIsCarriedOut) {
    for (size_t i = 0; i < connection_cap; ++i) Connect("192.0.2.1");
    fails_ = GetParam().fails;
    FakeConnection* newcomer = Connect("192.0.2.2");
    EXPECT_EQ(admission_.faults, std::vector<std::string>{"broke"});
    EXPECT_EQ(accepted_[0]->closes, 1) << "the eviction of the same batch was carried out";
    EXPECT_EQ(lines_, std::vector<std::string>{"shed 192.0.2.1: 0 refused, 1 evicted, 7 open"});
    EXPECT_EQ(newcomer->state(), Admission::State::closed);
    EXPECT_EQ(newcomer->closes, 1) << "counted closed, and closed";
    admission_.Forget(*accepted_[0]);
    admission_.Forget(*newcomer);
    EXPECT_EQ(admission_.connections(), connection_cap - 1);
}

INSTANTIATE_TEST_SUITE_P(OfTheNewcomer, FailingEffect,
                         testing::Values(FailingCase{"read", Kind::read},
                                         FailingCase{"idle_timer", Kind::idle_timer}),
                         [](const testing::TestParamInfo<FailingCase>& test) {
                             return std::string{test.param.name};
                         });

// A held query whose intake throws was not taken: its connection is closed and its place
// goes to the next held one.
TEST_F(AdmissionTest, AHeldQueryWhoseIntakeThrowsClosesItsConnection) {
    FakeConnection* a = Ask("192.0.2.1");
    Ask("192.0.2.1");
    fails_ = Kind::start_query;
    FakeConnection* failing = Ask("192.0.2.2", "f\r\n");
    fails_.reset();
    FakeConnection* next = Ask("192.0.2.3", "n\r\n");
    ASSERT_EQ(failing->state(), Admission::State::held);
    admission_.Answered(*a);
    EXPECT_EQ(admission_.faults, std::vector<std::string>{"broke"});
    EXPECT_EQ(failing->closes, 1);
    EXPECT_EQ(failing->state(), Admission::State::closed);
    EXPECT_EQ(next->taken, std::vector<std::string>{"n\r\n"});
    EXPECT_EQ(admission_.queries(), 2u);
}

// A later call that could not be armed (its timer would not start) does not count as
// asked for: the next need asks again, so that neither the listener nor the log waits on
// a timer that never fires.
TEST(AdmissionTurnTest, ANextTurnThatCouldNotBeArmedIsAskedAgain) {
    size_t accepted = 0;
    int turns = 0;
    Driven admission{[] { return 1; }, 1000, 1};
    admission.on_accept = [&] { ++accepted; };
    admission.on_next_turn = [&] { ++turns; };
    admission.fail_once = {Kind::next_turn};
    for (size_t i = 0; i < 2 * Admission::max_accepts_per_turn; ++i) admission.ListenerReady();
    EXPECT_EQ(admission.faults, std::vector<std::string>{"broke"});
    EXPECT_EQ(accepted, Admission::max_accepts_per_turn);
    EXPECT_EQ(turns, 1) << "asked again by the next accept";
    admission.TurnBegins();
    EXPECT_EQ(accepted, Admission::max_accepts_per_turn + 1);
}

TEST_F(AdmissionTest, AReportThatCouldNotBeArmedIsAskedAgainByTheNextShed) {
    for (size_t i = 0; i < connection_cap; ++i) Connect("192.0.2.1");
    Connect("192.0.2.2");  // told at once
    admission_.fail_once = {Kind::report_later};
    Connect("192.0.2.2");  // counted for the summary, which asks for a report
    ASSERT_EQ(admission_.faults, std::vector<std::string>{"broke"});
    EXPECT_TRUE(later_.empty());
    Connect("192.0.2.2");
    EXPECT_EQ(later_.size(), 1u);
}

// A balancer's connection arrives before its client is named: it reads, counts for no
// address, and once named counts for its client. At most max_arriving wait at once; the
// listener then waits for one of them to be named or to go. Each counts once against the
// accepts of its turn.
TEST_F(AdmissionTest, ArrivingConnectionsAreBoundedAndCountOnlyOnceNamed) {
    arrives_ = true;
    admission_.TurnBegins();
    connecting_ = "127.0.0.1";
    for (size_t i = 0; i < Admission::max_arriving + 1; ++i) admission_.ListenerReady();
    ASSERT_EQ(accepted_.size(), Admission::max_arriving) << "past the bound of arriving ones";
    EXPECT_EQ(admission_.core.arriving(), Admission::max_arriving);
    EXPECT_EQ(admission_.connections(), 0u);
    EXPECT_EQ(admission_.of(Address("127.0.0.1")).first, 0u);
    FakeConnection* first = accepted_[0].get();
    FakeConnection* second = accepted_[1].get();
    EXPECT_TRUE(first->reading);
    EXPECT_EQ(first->state(), Admission::State::arriving);
    EXPECT_FALSE(first->idle) << "its own timer bounds the wait, not the idle one";

    ASSERT_TRUE(turn_asked_);
    turn_asked_ = false;
    admission_.TurnBegins();
    EXPECT_EQ(accepted_.size(), Admission::max_arriving);
    EXPECT_FALSE(turn_asked_) << "turns asked for while none can accept";
    admission_.Accepted(*first, Address("198.51.100.7"));
    EXPECT_EQ(first->state(), Admission::State::reading);
    EXPECT_TRUE(first->reading && first->idle);
    EXPECT_EQ(admission_.of(Address("198.51.100.7")).first, 1u);
    EXPECT_EQ(admission_.connections(), 1u);
    ASSERT_TRUE(turn_asked_) << "the connection left in the listener is not asked for";
    admission_.TurnBegins();
    ASSERT_EQ(accepted_.size(), Admission::max_arriving + 1);

    // One closed before its header goes on counting until its descriptor has gone.
    admission_.Close(*second);
    EXPECT_EQ(second->closes, 1);
    admission_.ListenerReady();
    EXPECT_EQ(accepted_.size(), Admission::max_arriving + 1);
    turn_asked_ = false;
    admission_.TurnBegins();
    admission_.Forget(*second);
    ASSERT_TRUE(turn_asked_);
    admission_.TurnBegins();
    EXPECT_EQ(accepted_.size(), Admission::max_arriving + 2);
    EXPECT_EQ(admission_.shed().refused + admission_.shed().evicted, 0u);
}

// A stop waits for the connections still arriving as for a query on its way in: the first
// look closes those that have sent nothing, the second the rest; one named meanwhile is
// served, and the drain ends once none is open or arriving.
TEST_F(AdmissionTest, ADrainClosesArrivingConnectionsAndWaitsForThem) {
    arrives_ = true;
    FakeConnection* silent = Connect("127.0.0.1");
    FakeConnection* begun = Connect("127.0.0.1");
    FakeConnection* named = Connect("127.0.0.1");
    begun->input_waiting = true;
    named->input_waiting = true;
    int drained = 0;
    admission_.Drain([&] { ++drained; });
    admission_.CloseIdle(false);
    EXPECT_EQ(silent->closes, 1);
    EXPECT_EQ(begun->closes + named->closes, 0);
    admission_.Forget(*silent);
    admission_.Accepted(*named, Address("198.51.100.7"));
    EXPECT_TRUE(admission_.Block(*named, "q\r\n", 3));
    admission_.CloseIdle(true);
    EXPECT_EQ(begun->closes, 1);
    EXPECT_EQ(named->closes, 0) << "closed with its query under way";
    admission_.Forget(*begun);
    admission_.Close(*named);
    admission_.Forget(*named);
    EXPECT_EQ(drained, 0) << "drained with a query under way";
    admission_.QueryFinished(nullptr);
    EXPECT_EQ(drained, 1);
}

// An address that reconnects what was closed for room evicts only while its credit lasts,
// one more every eviction_refill; then its newcomers are refused and the rest keep theirs.
TEST_F(AdmissionTest, ChurnEvictsOnlyWithinItsAddresssCredit) {
    for (size_t i = 0; i < connection_cap; ++i) Connect("192.0.2.1");
    for (uint64_t i = 0; i < Admission::eviction_credit; ++i) Connect("192.0.2.2");
    EXPECT_EQ(admission_.shed().evicted, Admission::eviction_credit);
    EXPECT_EQ(admission_.shed().refused, 0u);
    Connect("192.0.2.2");
    EXPECT_EQ(admission_.shed().refused, 1u) << "evicted with its credit spent";
    now_ += Admission::eviction_refill;
    Connect("192.0.2.2");
    EXPECT_EQ(admission_.shed().evicted, Admission::eviction_credit + 1);
    FakeConnection* other = Connect("192.0.2.3");
    EXPECT_EQ(other->closes, 0) << "another address keeps its own credit";
}

// A burst of accepts comes before the reads: an idle connection whose query has come but
// is not read yet is passed over, and the next idle one goes.
TEST_F(AdmissionTest, AtTheConnectionCapAnIdleConnectionWithItsQueryComingIsKept) {
    std::vector<FakeConnection*> idle;
    for (size_t i = 0; i < connection_cap; ++i) idle.push_back(Connect("192.0.2.1"));
    idle[0]->input_waiting = true;
    Connect("192.0.2.2");
    EXPECT_EQ(idle[0]->closes, 0);
    EXPECT_EQ(idle[1]->closes, 1);
    EXPECT_EQ(admission_.shed().evicted, 1u);
}

// An HTTP connection keeps reading across its requests: one with a request under way is
// never given up for a newcomer, one between requests is; at the cap with none idle the
// newcomer is refused. A drain closes it once its last request has ended.
TEST_F(AdmissionTest, AConnectionOfRequestsGivesRoomOnlyBetweenThem) {
    std::vector<FakeConnection*> kept;
    for (size_t i = 0; i < connection_cap; ++i) {
        kept.push_back(Connect("192.0.2.1"));
        admission_.RequestBegan(*kept.back());
        admission_.RequestBegan(*kept.back());  // a second stream of the same connection
    }
    EXPECT_EQ(admission_.of(Address("192.0.2.1")),
              std::make_pair(connection_cap, 2 * connection_cap));
    FakeConnection* refused = Connect("192.0.2.2");
    EXPECT_EQ(refused->closes, 1);
    for (FakeConnection* busy : kept) EXPECT_EQ(busy->closes, 0);
    EXPECT_TRUE(kept[3]->reading) << "a request stopped its connection's reading";

    admission_.Forget(*refused);
    admission_.RequestEnded(*kept[3]);
    FakeConnection* still_refused = Connect("192.0.2.2");
    EXPECT_EQ(still_refused->closes, 1) << "given up with a stream still under way";
    admission_.Forget(*still_refused);
    admission_.RequestEnded(*kept[3]);
    EXPECT_TRUE(kept[3]->idle);
    FakeConnection* newcomer = Connect("192.0.2.2");
    EXPECT_EQ(newcomer->closes, 0);
    EXPECT_EQ(kept[3]->closes, 1);
    EXPECT_EQ(admission_.shed().evicted, 1u);
    EXPECT_EQ(admission_.shed().refused, 2u);

    int drained = 0;
    admission_.Drain([&] { ++drained; });
    admission_.CloseIdle(true);
    EXPECT_EQ(newcomer->closes, 1);
    EXPECT_EQ(kept[0]->closes, 0) << "closed with its requests under way";
    admission_.RequestEnded(*kept[0]);
    EXPECT_EQ(kept[0]->closes, 0) << "closed with a stream under way";
    admission_.RequestEnded(*kept[0]);
    EXPECT_EQ(kept[0]->closes, 1) << "left open after its last answer of a drain";
}

TEST_F(AdmissionTest, HeldBytesAreSharedAmongAddressesWithinTheirBound) {
    cap_ = 1;
    Ask("192.0.2.9");
    const std::string block(48 * 1024, 'x');
    std::vector<FakeConnection*> flood;
    for (int i = 0; i < 5; ++i) flood.push_back(Ask("192.0.2.1", block));  // 240 KiB held
    FakeConnection* over = Ask("192.0.2.1", block);
    EXPECT_EQ(over->closes, 1) << "an address alone is refused past the bound";
    EXPECT_EQ(admission_.shed().refused, 1u);

    FakeConnection* other = Ask("192.0.2.2", block);
    EXPECT_EQ(other->state(), Admission::State::held);
    EXPECT_EQ(flood.back()->closes, 1) << "the newest held block of the most holding went";
    EXPECT_EQ(admission_.shed().evicted, 1u);
    EXPECT_EQ(reported_.refused, 1u);
    EXPECT_EQ(reported_.evicted, 1u);
    EXPECT_LE(admission_.held_bytes(), Admission::held_back_limit);

    // Even shares: neither may now take room from the other.
    for (int i = 0; i < 4; ++i) Ask("192.0.2.2", block);
    EXPECT_EQ(admission_.shed().evicted, 3u) << "the other address took room down to even";
    EXPECT_EQ(admission_.held_bytes(), 5u * block.size());
}

// The pool of partial queries is shared by address as the held bytes are: room is taken
// from the address holding the most, while it holds more than the asking one would.
struct PartialCase {
    const char* name;
    std::vector<std::pair<const char*, size_t>> partials;  // address, bytes, in order
    size_t needed;
    // Indexes among partials closed for room, in order; the asker refused when empty.
    std::vector<int> evicted;
};

class PartialPool : public AdmissionTest, public testing::WithParamInterface<PartialCase> {};

TEST_P(PartialPool, RoomComesFromTheAddressHoldingTheMost) {
    const PartialCase& which = GetParam();
    std::vector<FakeConnection*> made;
    for (const auto& [address, bytes] : which.partials) {
        made.push_back(Connect(address));
        admission_.Partial(*made.back(), bytes);
    }
    FakeConnection* asking = Connect("192.0.2.2");
    admission_.Partial(*asking, 10);
    const bool room = admission_.MakePartialRoom(*asking, which.needed);
    EXPECT_EQ(room, !which.evicted.empty());
    EXPECT_EQ(asking->closes, room ? 0 : 1);
    std::vector<int> closed;
    for (size_t i = 0; i < made.size(); ++i)
        if (made[i]->closes > 0) closed.push_back(static_cast<int>(i));
    EXPECT_EQ(closed, which.evicted);
    EXPECT_EQ(admission_.shed().evicted, which.evicted.size());
    EXPECT_EQ(admission_.shed().refused, room ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Partials, PartialPool,
    testing::Values(PartialCase{"the_newest_of_the_most_holding",
                                {{"192.0.2.1", 100}, {"192.0.2.1", 100}, {"192.0.2.3", 150}},
                                50,
                                {1}},
                    PartialCase{"as_many_as_needed",
                                {{"192.0.2.1", 100}, {"192.0.2.1", 100}, {"192.0.2.1", 100}},
                                150,
                                {1, 2}},
                    PartialCase{
                        "refused_when_it_would_hold_the_most", {{"192.0.2.1", 100}}, 95, {}},
                    PartialCase{"refused_alone", {}, 10, {}}),
    [](const testing::TestParamInfo<PartialCase>& test) { return std::string{test.param.name}; });

TEST_F(AdmissionTest, AHeldConnectionResetByItsPeerIsClosedAndItsBlockNeverTaken) {
    FakeConnection* a = Ask("192.0.2.1");
    Ask("192.0.2.1");
    FakeConnection* gone = Ask("192.0.2.2", "gone\r\n");
    FakeConnection* next = Ask("192.0.2.3", "next\r\n");
    gone->reset = true;
    admission_.Answered(*a);
    EXPECT_TRUE(gone->taken.empty());
    EXPECT_EQ(gone->closes, 1);
    EXPECT_EQ(next->taken, std::vector<std::string>{"next\r\n"});
    EXPECT_EQ(admission_.held_bytes(), 0u);
}

TEST_F(AdmissionTest, EachAddressGetsAtMostOneLogLinePerInterval) {
    for (size_t i = 0; i < connection_cap; ++i) Connect("192.0.2.1");
    Connect("192.0.2.2");
    EXPECT_EQ(lines_, std::vector<std::string>{"shed 192.0.2.1: 0 refused, 1 evicted, 7 open"})
        << "the first is logged at once";
    Connect("192.0.2.2");
    now_ += 5000;
    Connect("192.0.2.2");
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(later_, std::vector<uint64_t>{Admission::report_interval});

    now_ += 5000;
    admission_.ReportDue();
    EXPECT_EQ(lines_.back(), "shed 192.0.2.1: 0 refused, 2 evicted, 5 open");
    admission_.ReportDue();
    EXPECT_EQ(lines_.size(), 2u) << "nothing new to say";
    EXPECT_EQ(admission_.shed().evicted, 3u);
}

TEST_F(AdmissionTest, APeerGoneWithAQueryUnderWayStaysOpenForTheAnswer) {
    FakeConnection* a = Ask("192.0.2.1", "a\r\n");
    admission_.PeerGone(*a);
    EXPECT_EQ(a->closes, 0);
    FakeConnection* idle = Connect();
    admission_.PeerGone(*idle);
    EXPECT_EQ(idle->closes, 1);
    admission_.Forget(*idle);
    EXPECT_EQ(admission_.connections(), 1u);
}

TEST_F(AdmissionTest, ACapOfNoneStillLetsOneQueryThrough) {
    cap_ = 0;  // the library could not start a single thread for callbacks
    FakeConnection* a = Ask("192.0.2.1", "a\r\n");
    EXPECT_EQ(a->taken.size(), 1u);
    EXPECT_EQ(Ask("192.0.2.1")->state(), Admission::State::held);
}

// Client addresses as admission groups them.
TEST(ClientAddressTest, SitesAreIPv4AddressesAndIPv6Slash48s) {
    EXPECT_EQ(Address("2001:db8:a:1::1").site(), Address("2001:db8:a:ffff::2").site());
    EXPECT_FALSE(Address("2001:db8:a:1::1").site() == Address("2001:db8:b:1::1").site());
    EXPECT_EQ(Address("192.0.2.1").site(), Address("192.0.2.1"));
    EXPECT_FALSE(Address("192.0.2.1").site() == Address("192.0.2.2").site());
}

TEST(ClientAddressTest, IPv4ByAddressIPv6ByItsSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* text_of_a;
    };
    for (const Case& c :
         {Case{"192.0.2.1", "192.0.2.2", false, "192.0.2.1"},
          Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, "2001:db8:1:2::/64"},
          Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false, "2001:db8:1:2::/64"},
          Case{"::ffff:192.0.2.1", "192.0.2.1", true, "192.0.2.1"},
          Case{"not an address", "also not", true, "unknown"}}) {
        EXPECT_EQ(Address(c.a) == Address(c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(Address(c.a).text(), c.text_of_a);
        if (c.same) {
            EXPECT_EQ(Address(c.a).hash(), Address(c.b).hash());
        }
    }
}

// The descriptor limit leaves the fixed and the library's descriptors out, the library
// taking at most half of what is left.
TEST(ConnectionCapTest, FollowsTheDescriptorLimit) {
    struct Case {
        size_t limit;
        size_t cap;
    };
    for (const Case& c : {Case{10, 1}, Case{64, 16}, Case{300, 134}, Case{4096, 2032},
                          Case{8192, 6096}, Case{65536, 16384}})
        EXPECT_EQ(connection_cap(c.limit, 1024, 16384), c.cap) << c.limit;
}

// A stop closes what is idle when told to and waits for every query, held or under way,
// and for every connection that has a query on its way in.
TEST_F(AdmissionTest, ADrainFinishesWhatIsUnderWayAndEndsWhenAllHaveGone) {
    FakeConnection* busy = Ask("192.0.2.1", "a\r\n");
    FakeConnection* other = Ask("192.0.2.2", "b\r\n");
    FakeConnection* held = Ask("192.0.2.3", "c\r\n");  // at the cap: held back
    FakeConnection* arriving = Connect("192.0.2.4");
    FakeConnection* idle = Connect("192.0.2.4");
    arriving->input_waiting = true;
    ASSERT_EQ(held->state(), Admission::State::held);

    int drained = 0;
    admission_.Drain([&] { ++drained; });
    EXPECT_EQ(idle->closes, 0) << "closed before its grace";
    admission_.CloseIdle(false);
    EXPECT_EQ(idle->closes, 1);
    for (FakeConnection* kept : {busy, other, held, arriving}) EXPECT_EQ(kept->closes, 0);
    admission_.Forget(*idle);
    const size_t accepted = accepted_.size();
    Connect();
    EXPECT_EQ(accepted_.size(), accepted) << "accepted while draining";

    admission_.Answered(*busy);
    EXPECT_EQ(held->taken.size(), 1u) << "the held query was dropped";
    admission_.Answered(*other);
    ASSERT_TRUE(arriving->reading) << "the arriving query is not read";
    admission_.Block(*arriving, "d\r\n", 3);
    EXPECT_EQ(arriving->taken.size(), 1u) << "the arriving query was refused";
    for (FakeConnection* done : {held, arriving}) admission_.Close(*done);
    for (FakeConnection* done : {busy, other, held, arriving}) admission_.Forget(*done);
    EXPECT_EQ(drained, 0) << "drained with queries under way";
    for (int i = 0; i < 2; ++i) admission_.QueryFinished(nullptr);
    EXPECT_EQ(drained, 1);
}

// A partial query may hold the first look of a stop up, not the second.
TEST_F(AdmissionTest, ADrainClosesAPartialQueryOnItsSecondLook) {
    FakeConnection* partial = Connect("192.0.2.1");
    partial->input_waiting = true;
    int drained = 0;
    admission_.Drain([&] { ++drained; });
    admission_.CloseIdle(false);
    EXPECT_EQ(partial->closes, 0);
    admission_.CloseIdle(true);
    EXPECT_EQ(partial->closes, 1);
    admission_.Forget(*partial);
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
    Driven admission{[] { return 1; }, 1, 4};
    FakeConnection connection{"192.0.2.1"};
    admission.Accepted(connection, Address("192.0.2.1"));
    ASSERT_TRUE(admission.Block(connection, "abc\r\n", 5));
    ASSERT_EQ(admission.queries(), 1u);

    std::vector<std::string> delivered;
    {
        AnswerDelivery delivery{loop, [&](ComposedAnswer answer) {
                                    delivered.push_back(std::move(answer.text));
                                    admission.Answered(connection);
                                }};
        const result_filler::Stub resolve = [&](std::string, std::string,
                                                VNSType) -> std::optional<std::string> {
            which.raise();
            return std::nullopt;
        };
        const std::vector<std::string> parts{"200", R"({"entries":[{"type":0}]})"};
        deliver_composed(delivery, [&] {
            return whois_text(result_filler::filled(true, parts, "abc", "00", resolve));
        });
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
    [](const testing::TestParamInfo<ThrowCase>& test) { return std::string{test.param.name}; });

// The shed log: the first shed of an address at once, the rest summed up once an
// interval, the most shedding addresses named and one line for the others.
TEST(ShedLogTest, TellsTheFirstAtOnceAndSumsUpTheRest) {
    using Shed = ShedLog::Kind;
    ShedLog log;
    const auto address = [](int n) { return Address("192.0.2." + std::to_string(n)); };
    EXPECT_EQ(log.Shed(address(1), Shed::refused, 5, 1000),
              "shed 192.0.2.1: 1 refused, 0 evicted, 5 open");
    for (int n = 2; n <= 3; ++n) EXPECT_TRUE(log.Shed(address(n), Shed::evicted, 1, 1000));
    EXPECT_EQ(log.Shed(address(1), Shed::evicted, 4, 1000), std::nullopt) << "told already";
    EXPECT_EQ(log.Shed(address(4), Shed::evicted, 1, 1000), std::nullopt)
        << "past the lines at once";
    EXPECT_EQ(log.next_due(), 1000 + ShedLog::report_interval);
    for (int n = 5; n <= 9; ++n)
        for (int i = 0; i < n; ++i) log.Shed(address(n), Shed::evicted, 2, 1000);
    EXPECT_TRUE(log.Due(5000).empty()) << "a summary before its interval";
    EXPECT_EQ(log.Due(log.next_due()),
              (std::vector<std::string>{"shed 192.0.2.9: 0 refused, 9 evicted, 2 open",
                                        "shed 192.0.2.8: 0 refused, 8 evicted, 2 open",
                                        "shed 192.0.2.7: 0 refused, 7 evicted, 2 open",
                                        "shed from 4 other addresses: 0 refused, 13 evicted"}));
    EXPECT_EQ(log.next_due(), 0u);
    EXPECT_TRUE(log.Shed(address(4), Shed::evicted, 1, 12000)) << "quiet again";
}

// Queries refused for the answer rate are told in the same bounded lines, and only then
// does a line name them.
TEST(ShedLogTest, RefusalsForTheAnswerRateJoinTheSameLines) {
    using Shed = ShedLog::Kind;
    ShedLog log;
    EXPECT_EQ(log.Shed(Address("192.0.2.1"), Shed::over_rate, 0, 1000),
              "shed 192.0.2.1: 0 refused, 0 evicted, 1 over the answer rate, 0 open");
    for (int i = 0; i < 5; ++i) log.Shed(Address("192.0.2.1"), Shed::over_rate, 0, 1000);
    log.Shed(Address("192.0.2.1"), Shed::refused, 1, 1000);
    EXPECT_EQ(log.Due(log.next_due()),
              (std::vector<std::string>{
                  "shed 192.0.2.1: 1 refused, 0 evicted, 5 over the answer rate, 1 open"}));
}

// However many addresses shed, the lines stay a few a second.
TEST(ShedLogTest, ThousandsOfAddressesGetAFewLinesASecond) {
    ShedLog log;
    size_t lines = 0;
    constexpr uint64_t seconds = 20;
    for (uint64_t now = 0; now < seconds * 1000; now += 2) {
        const std::string address =
            "10.0." + std::to_string(now % 3000 / 250) + "." + std::to_string(now % 250);
        lines += log.Shed(Address(address),
                          now % 3 == 0 ? ShedLog::Kind::refused : ShedLog::Kind::evicted, 1, now)
                     .has_value();
        if (log.next_due() != 0 && now >= log.next_due()) lines += log.Due(now).size();
    }
    EXPECT_LE(lines,
              ShedLog::at_once_burst + seconds +
                  (seconds * 1000 / ShedLog::report_interval + 1) * (ShedLog::summary_top + 1));
    EXPECT_GT(lines, ShedLog::at_once_burst) << "no summary";
}

TEST(AnswerDeliveryTest, ADeliveryNeverMadeStillEndsTheQueryOnce) {
    std::shared_ptr<uvlite::Loop> loop = uvlite::Loop::get_default();
    std::vector<std::string> delivered;
    {
        AnswerDelivery delivery{loop,
                                [&](ComposedAnswer answer) { delivered.push_back(answer.text); }};
    }
    RunUntilDelivered(loop, delivered);
    EXPECT_EQ(delivered, std::vector<std::string>{""});
}

}  // namespace
