// The messaging library against a stand-in daemon: replies matched by tag, failures,
// time-outs, reconnection, link changes, CURVE, connect callbacks and logging.

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/control_messages.hpp"
#include "quarnmq/quarnmq.hpp"
#include "test_quarnmq_peer.hpp"

namespace {

using namespace quarnmq_test;
using quarnmq::ConnectionID;
using quarnmq::LogLevel;
using quarnmq::QuarnMQ;

class QuarnMQTest : public ::testing::Test {
  protected:
    // Every test on this fixture gets a library already running, so one that must set something
    // before start, such as the link observer, builds its own QuarnMQ.
    void SetUp() override { mq_.start(); }

    ConnectionID connect(const std::string& url) { return connect_and_wait(mq_, url); }

    LogRecorder log_;
    TempDir dir_;
    // Declared last and so destroyed first: log_ and dir_ are still there for whatever the library
    // does while it stops.
    QuarnMQ mq_{log_.logger(), LogLevel::warn};
};

// The parameter picks the transport: true for tcp, false for ipc.
class RoundTrip : public QuarnMQTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTrip, ReplyPartsReachTheCallbackOnALibraryThread) {
    const bool tcp = GetParam();
    std::mutex seen_mutex;
    // Declared before peer, whose responder refers to both seen and its mutex, so they outlive it.
    Frames seen;
    // With tcp the system picks a free port, so the test connects to peer.endpoint() and not to
    // this text. The reply carries an empty part and one with a zero byte, whose length is given
    // because a plain literal would end at that byte.
    Peer peer{tcp ? "tcp://127.0.0.1:*" : dir_.ipc("peer.sock"), [&](const Frames& request) {
                  std::lock_guard lock{seen_mutex};
                  seen = request;
                  return std::vector<Frames>{
                      {"REPLY", request.at(1), "200", request.at(2), "", std::string{"\0\xff", 2}}};
              }};
    const ConnectionID daemon = connect(peer.endpoint());

    const auto outcome = send_request(mq_, daemon, R"({"name_hash":"x"})");
    ASSERT_TRUE(outcome->calls.wait_for(1));
    std::lock_guard lock{outcome->mutex};
    EXPECT_TRUE(outcome->success);
    // Six frames were sent and four arrive: the word REPLY and the tag are taken off, and the rest
    // comes through byte for byte.
    EXPECT_EQ(outcome->parts,
              (Frames{"200", R"({"name_hash":"x"})", "", std::string{"\0\xff", 2}}));
    EXPECT_NE(outcome->thread, std::this_thread::get_id());

    // The frames on the wire are exactly the command, the tag and the body.
    std::lock_guard seen_lock{seen_mutex};
    // Asserted, not expected, since the lines below index the frames.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "rpc.test");
    EXPECT_EQ(seen[1].size(), 15u);
    EXPECT_EQ(seen[2], R"({"name_hash":"x"})");
    EXPECT_TRUE(log_.find("").empty()) << "nothing logged at warn on success";
}

INSTANTIATE_TEST_SUITE_P(Transports, RoundTrip, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "tcp" : "ipc"; });

TEST_F(QuarnMQTest, RepliesWithUnknownTagsOrNotRepliesAreDropped) {
    // Three messages answer one request: an unknown tag, the right tag without REPLY in front,
    // then the real reply. If either of the first two used up the request, the callback would get
    // the wrong parts or a failure.
    Peer peer{dir_.ipc("peer.sock"), [](const Frames& request) {
                  return std::vector<Frames>{{"REPLY", "nosuchtag000000", "500"},
                                             {"HELLO", request.at(1)},
                                             {"REPLY", request.at(1), "200", "right"}};
              }};
    const auto outcome = send_request(mq_, connect(peer.endpoint()), "{}");
    ASSERT_TRUE(outcome->calls.wait_for(1));
    {
        std::lock_guard lock{outcome->mutex};
        EXPECT_TRUE(outcome->success);
        EXPECT_EQ(outcome->parts, (Frames{"200", "right"}));
    }
    // No wait is needed here: the bad messages precede the good one, so they have been handled by
    // the time its callback has run.
    const auto unknown = log_.find("unknown tag nosuchtag000000");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].level, LogLevel::warn);
    EXPECT_EQ(log_.find("not a reply").size(), 1u);
    EXPECT_EQ(outcome->calls.value(), 1);
}

TEST_F(QuarnMQTest, TimeOutFailsOnceAndTheLateReplyIsDropped) {
    mq_.request_timeout(100ms);
    Gate timed_out;  // the peer answers only once the time-out has been reported
    Peer peer{dir_.ipc("peer.sock"), [&](const Frames& request) {
                  // Holding the peer here makes the reply late for certain, where a sleep would
                  // only make it likely.
                  timed_out.wait();
                  return Peer::echo(request);
              }};
    const auto outcome = send_request(mq_, connect(peer.endpoint()), "{}");
    ASSERT_TRUE(outcome->calls.wait_for(1));
    timed_out.open();
    {
        std::lock_guard lock{outcome->mutex};
        EXPECT_FALSE(outcome->success);
        // A failure of this kind hands the callback no parts.
        EXPECT_TRUE(outcome->parts.empty());
    }
    EXPECT_EQ(log_.find("timed out").size(), 1u);

    // The late reply finds no request waiting for it.
    ASSERT_TRUE(log_.wait_for("unknown tag"));
    EXPECT_EQ(log_.find("unknown tag").size(), 1u);
    EXPECT_EQ(outcome->calls.value(), 1);
}

// The requests that failed, by name, in the order their callbacks ran.
struct FailureOrder {
    auto callback(std::string name) {
        return [this, name](bool success, Frames) {
            if (!success) {
                std::lock_guard lock{mutex};
                names.push_back(name);
            }
            ended.add();
        };
    }
    std::vector<std::string> failed() {
        std::lock_guard lock{mutex};
        return names;
    }
    Counter ended;
    std::mutex mutex;
    std::vector<std::string> names;
};

TEST_F(QuarnMQTest, TimeOutsFollowDeadlinesNotSendingOrder) {
    Peer peer{dir_.ipc("peer.sock"), [](const Frames&) { return std::vector<Frames>{}; }};
    const ConnectionID daemon = connect(peer.endpoint());

    FailureOrder order;
    // The I/O thread sets both deadlines one after the other, in one batch of control
    // messages; the margin between them holds even when a loaded machine stalls it.
    mq_.request_timeout(3s);
    mq_.request(daemon, "rpc.test", order.callback("slow"), std::string{"{}"});
    mq_.request_timeout(50ms);
    mq_.request(daemon, "rpc.test", order.callback("fast"), std::string{"{}"});
    ASSERT_TRUE(order.ended.wait_for(2));
    EXPECT_EQ(order.failed(), (std::vector<std::string>{"fast", "slow"}));
}

// A request with a deadline waits until the earlier of its deadline and its time-out; one
// whose deadline has passed is not sent, and fails at once on the calling thread.
TEST_F(QuarnMQTest, ADeadlineEndsAWaitBeforeItsTimeOutAndAPassedOneIsNotSent) {
    TagsSeen seen;
    Peer peer{dir_.ipc("peer.sock"),
              seen.then([](const Frames&) { return std::vector<Frames>{}; })};
    const ConnectionID daemon = connect(peer.endpoint());

    FailureOrder order;
    // Margins of a second between the ends, which a loaded machine's stalls stay within.
    const auto now = std::chrono::steady_clock::now();
    mq_.request_timeout(1s);
    mq_.request(daemon, "rpc.test", order.callback("time-out"), std::string{"{}"});
    mq_.request(now + 50ms, daemon, "rpc.test", order.callback("near deadline"), std::string{"{}"});
    mq_.request_timeout(2s);
    mq_.request(now + 1h, daemon, "rpc.test", order.callback("far deadline"), std::string{"{}"});

    bool failed_here = false;
    const auto caller = std::this_thread::get_id();
    mq_.request(
        now - 1ms, daemon, "rpc.test",
        [&](bool success, Frames parts) {
            failed_here = !success && parts.empty() && std::this_thread::get_id() == caller;
        },
        std::string{"{}"});
    EXPECT_TRUE(failed_here);

    ASSERT_TRUE(order.ended.wait_for(3));
    EXPECT_EQ(order.failed(),
              (std::vector<std::string>{"near deadline", "time-out", "far deadline"}));
    EXPECT_EQ(seen.seen().size(), 3u) << "the request past its deadline went out";
}

// Before the link first comes up a request waits for it; on an unknown connection it
// fails at once.
TEST_F(QuarnMQTest, RequestsWaitForTheFirstLinkAndUnknownConnectionsFailAtOnce) {
    // Far longer than the wait below: a failure within it cannot be a time-out.
    mq_.request_timeout(10 * hang_bound);
    const std::string endpoint = dir_.ipc("later.sock");
    const ConnectionID later = mq_.connect_remote(quarnmq::address{endpoint}, {}, {});
    const auto early = send_request(mq_, later, "early");
    // No connection made here is meant to have this number.
    const auto unknown = send_request(mq_, ConnectionID{987}, "{}");
    ASSERT_TRUE(unknown->calls.wait_for(1));
    EXPECT_FALSE(unknown->success);
    EXPECT_EQ(log_.find("unknown connection").size(), 1u);
    // Still pending after the other has failed: the request is held, and holding it did not delay
    // the failure of the unknown one.
    EXPECT_EQ(early->calls.value(), 0);

    // Only now does anything listen on the endpoint. The held request must go out without being
    // made again.
    Peer peer{endpoint};
    ASSERT_TRUE(early->calls.wait_for(1));
    std::lock_guard lock{early->mutex};
    EXPECT_TRUE(early->success);
    EXPECT_EQ(early->parts, (Frames{"200", "early"}));
}

TEST_F(QuarnMQTest, RequestsSucceedAgainAfterThePeerRestarts) {
    mq_.request_timeout(1s);
    const std::string endpoint = dir_.ipc("peer.sock");
    auto peer = std::make_unique<Peer>(endpoint);
    const ConnectionID daemon = connect(endpoint);

    // Sends until one request succeeds, while the library reconnects by itself; bounded
    // in time, and per attempt by its time-out.
    auto succeeds = [&] {
        const auto give_up = std::chrono::steady_clock::now() + hang_bound;
        while (std::chrono::steady_clock::now() < give_up) {
            const auto outcome = send_request(mq_, daemon, "{}");
            // No callback at all within the bound is a hang and not a failed attempt, so there is
            // no retry.
            if (!outcome->calls.wait_for(1)) return false;
            std::lock_guard lock{outcome->mutex};
            if (outcome->success) return true;
            // Keeps the loop from spinning when attempts fail quickly.
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(succeeds());
    peer.reset();
    // Nobody can answer now, so this request must end in failure, at the latest by its time-out of
    // 1 s.
    const auto while_down = send_request(mq_, daemon, "{}");
    ASSERT_TRUE(while_down->calls.wait_for(1));
    EXPECT_FALSE(while_down->success);

    // Same endpoint and same connection id: the caller never connects again, so recovery is left
    // to the library.
    peer = std::make_unique<Peer>(endpoint);
    EXPECT_TRUE(succeeds());
}

// The observer hears the link come up, go with the peer and come back, each change once
// and numbered in order.
TEST(QuarnMQLink, ChangesAreReportedAsTheyHappen) {
    TempDir dir;
    LogRecorder log;
    std::mutex mutex;
    std::vector<std::pair<quarnmq::LinkState, uint64_t>> changes;
    Counter count;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.on_link_change(
        [&](ConnectionID, quarnmq::LinkState state, uint64_t event, const std::string&) {
            {
                std::lock_guard lock{mutex};
                changes.emplace_back(state, event);
            }
            count.add();
        });
    mq.start();
    const std::string endpoint = dir.ipc("peer.sock");
    auto peer = std::make_unique<Peer>(endpoint);
    mq.connect_remote(quarnmq::address{endpoint}, {}, {});
    ASSERT_TRUE(count.wait_for(1));
    peer.reset();
    ASSERT_TRUE(count.wait_for(2));
    peer = std::make_unique<Peer>(endpoint);
    ASSERT_TRUE(count.wait_for(3));

    std::lock_guard lock{mutex};
    std::sort(changes.begin(), changes.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].first, quarnmq::LinkState::up);
    EXPECT_EQ(changes[1].first, quarnmq::LinkState::down);
    EXPECT_EQ(changes[2].first, quarnmq::LinkState::up);
    EXPECT_LT(changes[0].second, changes[1].second);
}

TEST_F(QuarnMQTest, CurveRoundTripCallsConnectOnce) {
    const ServerKeys keys;
    Peer peer{"tcp://127.0.0.1:*", Peer::echo, keys.secret};
    Counter connects;
    // Atomic because a library thread writes it. The id is stored before the count goes up, so it
    // is set once the wait below returns.
    std::atomic<int64_t> connected_id{0};
    const ConnectionID daemon = mq_.connect_remote(
        quarnmq::address{curve_url(peer.endpoint(), keys.public_hex)},
        [&](ConnectionID id) {
            connected_id = id.id;
            connects.add();
        },
        [](ConnectionID, std::string_view) { ADD_FAILURE() << "connect failed"; });
    ASSERT_TRUE(connects.wait_for(1));
    EXPECT_EQ(connected_id.load(), daemon.id);

    const auto outcome = send_request(mq_, daemon, "secret body");
    ASSERT_TRUE(outcome->calls.wait_for(1));
    std::lock_guard lock{outcome->mutex};
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->parts, (Frames{"200", "secret body"}));
    EXPECT_EQ(connects.value(), 1);
}

TEST_F(QuarnMQTest, CurveWithTheWrongServerKeyFailsWithoutHanging) {
    // Far past any wait here: a request that fails did not wait for its time-out.
    mq_.request_timeout(10 * std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound));
    const ServerKeys keys, other;
    Peer peer{"tcp://127.0.0.1:*", Peer::echo, keys.secret};
    Counter connects;
    const ConnectionID daemon =
        mq_.connect_remote(quarnmq::address{curve_url(peer.endpoint(), other.public_hex)},
                           [&](ConnectionID) { connects.add(); }, {});
    auto fails_at_once = [&] {
        const auto outcome = send_request(mq_, daemon, "{}");
        if (!outcome->calls.wait_for(1)) return false;
        std::lock_guard lock{outcome->mutex};
        return !outcome->success;
    };
    EXPECT_TRUE(fails_at_once());
    EXPECT_TRUE(fails_at_once()) << "held for the next attempt, failed at its refusal";
    EXPECT_EQ(connects.value(), 0);
    EXPECT_EQ(peer.received(), 0);
    // The warning names the remote and says which side's key is at fault.
    EXPECT_TRUE(log_.wait_for("the link to " + peer.endpoint() +
                              " was refused: the server key does not match"));
}

TEST(QuarnMQKeys, GivenKeysMustBeAMatchingPair) {
    auto make = [](std::string pub, std::string priv) {
        // Built and destroyed at once without being started, so a throw comes from the
        // constructor.
        QuarnMQ{std::move(pub), std::move(priv), false, {}, {}, LogLevel::warn};
    };
    // Both have the 32 bytes of a CURVE key, so only the check that they belong together can
    // refuse them. The next line is one byte short instead.
    EXPECT_THROW(make(std::string(32, 'a'), std::string(32, 'b')), std::invalid_argument);
    EXPECT_THROW(make(std::string(31, 'a'), std::string(32, 'b')), std::invalid_argument);
    EXPECT_NO_THROW(make("", std::string(32, 'b')));  // one missing: a pair is generated
}

TEST_F(QuarnMQTest, StartTwiceIsRefused) {
    // SetUp made the first call.
    EXPECT_THROW(mq_.start(), std::logic_error);
}

// The connect callbacks: the right one runs once, the other never, and both are freed once
// the outcome is known or the library stops.
struct ConnectCase {
    // Becomes part of the test's name, so it must keep to letters, digits and underscores.
    const char* name;
    bool peer_listens;
    bool endpoint_refused;
};

class ConnectCallbacks : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectCallbacks, RunAtMostOnceAndAreFreed) {
    const ConnectCase c = GetParam();
    TempDir dir;
    // The 200 characters exceed what a Unix socket address can hold, 108 bytes on Linux, so the
    // endpoint itself is refused, where a merely absent peer would leave the connect pending.
    const std::string endpoint =
        c.endpoint_refused ? "ipc://" + dir.path + "/" + std::string(200, 'x') : dir.ipc("p.sock");
    std::optional<Peer> peer;
    if (c.peer_listens) peer.emplace(endpoint);
    // Each callback holds a copy, so the count is at least 3 while both exist. It is back to 1
    // only when every copy of both is destroyed, whether or not they ran.
    const auto token = std::make_shared<int>();
    Counter connects, failures;
    std::string reason;
    {
        // The inner block ends the library before the checks below, so no callback can still
        // change the counters, reason or token.
        QuarnMQ mq{{}, LogLevel::fatal};
        mq.start();
        mq.request_timeout(100ms);
        const ConnectionID id = mq.connect_remote(
            quarnmq::address{endpoint}, [&, token](ConnectionID) { connects.add(); },
            [&, token](ConnectionID, std::string_view why) {
                reason = why;
                failures.add();
            });
        if (c.peer_listens || c.endpoint_refused) {
            // Waits for the one callback this case should run: connects with a listening peer,
            // failures with a refused endpoint.
            EXPECT_TRUE((c.peer_listens ? connects : failures).wait_for(1));
        } else {
            // A request on the connection, held for a link that never comes, fails by its
            // time-out after the connect has been handled; the library's stop then runs
            // whatever it posted before, so a wrong call shows.
            const auto outcome = send_request(mq, id, "{}");
            ASSERT_TRUE(outcome->calls.wait_for(1));
            std::lock_guard lock{outcome->mutex};
            EXPECT_FALSE(outcome->success);
        }
    }
    EXPECT_EQ(connects.value(), c.peer_listens ? 1 : 0);
    EXPECT_EQ(failures.value(), c.endpoint_refused ? 1 : 0);
    EXPECT_EQ(reason.empty(), !c.endpoint_refused) << reason;
    EXPECT_EQ(token.use_count(), 1) << "a connect callback was not freed";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectCallbacks,
                         ::testing::Values(ConnectCase{"Connected", true, false},
                                           ConnectCase{"NeverConnected", false, false},
                                           ConnectCase{"EndpointRefused", false, true}),
                         [](const auto& test) { return test.param.name; });

// Calling an empty callable would throw, which the library reports as a callback that threw.
TEST(QuarnMQConnect, EmptyCallbacksAreFreedWithoutBeingCalled) {
    TempDir dir;
    Peer peer{dir.ipc("p.sock")};
    LogRecorder log;
    {
        QuarnMQ mq{log.logger(), LogLevel::warn};
        mq.start();
        const ConnectionID daemon = mq.connect_remote(quarnmq::address{peer.endpoint()}, {}, {});
        // Requests made before the connection is up wait for it; bounded in time.
        const auto give_up = std::chrono::steady_clock::now() + hang_bound;
        // Requests are repeated until one has reached the peer, which proves that the link came up
        // and the empty connect callback had its turn. The reply callbacks are empty as well.
        while (peer.received() == 0 && std::chrono::steady_clock::now() < give_up) {
            mq.request(daemon, "rpc.test", std::function<void(bool, std::vector<std::string>)>{},
                       std::string{"{}"});
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(peer.received(), 0);
        // Replies are handled in order: once this one is, so was the empty one's.
        const auto last = send_request(mq, daemon, "{}");
        ASSERT_TRUE(last->calls.wait_for(1));
    }
    // The index is evaluated only if the check fails, when there is at least one message.
    EXPECT_TRUE(log.find("threw").empty()) << log.find("threw")[0].msg;
}

class Logging : public ::testing::TestWithParam<LogLevel> {};

TEST_P(Logging, OnlyAtOrBelowTheLevelWithFileAndLeadingColon) {
    const LogLevel level = GetParam();
    TempDir dir;
    Peer peer{dir.ipc("p.sock")};
    LogRecorder log;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    // Differs from the constructor's level in the debug case, so the setter must take effect. It
    // is called before start so that the connect is logged under it.
    mq.log_level(level);
    EXPECT_EQ(mq.log_level(), level);
    mq.start();
    const auto outcome = send_request(mq, connect_and_wait(mq, peer.endpoint()), "{}");
    ASSERT_TRUE(outcome->calls.wait_for(1));

    // Levels grow with detail, so debug and anything beyond it lets these messages through. One
    // connect and one request give exactly one of each.
    const bool debug = level >= LogLevel::debug;
    EXPECT_EQ(log.find("connecting").size(), debug ? 1u : 0u);
    EXPECT_EQ(log.find("sent request").size(), debug ? 1u : 0u);
    EXPECT_EQ(log.find("answered").size(), debug ? 1u : 0u);
    for (const LogLine& line : log.all()) {
        EXPECT_LE(line.level, level) << line.msg;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with the colon.
        EXPECT_EQ(line.msg.rfind(": ", 0), 0u) << line.msg;
        EXPECT_EQ(line.file.rfind("quarnmq/", 0), 0u) << line.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Logging, ::testing::Values(LogLevel::warn, LogLevel::debug),
                         [](const auto& test) {
                             return test.param == LogLevel::warn ? "warn" : "debug";
                         });

TEST(LogLevelNames, AreLowerCase) {
    const std::pair<LogLevel, const char*> names[] = {
        {LogLevel::fatal, "fatal"}, {LogLevel::error, "error"}, {LogLevel::warn, "warn"},
        {LogLevel::info, "info"},   {LogLevel::debug, "debug"}, {LogLevel::trace, "trace"}};
    for (const auto& [level, name] : names) {
        std::ostringstream out;
        out << level;
        EXPECT_EQ(out.str(), name);
    }
}

TEST(RandomString, DrawsFromTheAlphabetAndDiffers) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = quarnmq::make_random_string(15);
        ASSERT_EQ(text.size(), 15u);
        for (char c : text) {
            // The cast matters: isalnum is undefined for a negative char.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
            characters.insert(c);
        }
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // 26 lower-case and 26 upper-case letters and 10 digits. With even draws, the chance that a
    // given one is missing after 15000 is (61/62)^15000, about e^-244, so a failure means a
    // character is left out or heavily disfavoured.
    EXPECT_EQ(characters.size(), 62u) << "15000 draws reach every one of 62 characters";
    EXPECT_TRUE(quarnmq::make_random_string(0).empty());
}

}  // namespace
