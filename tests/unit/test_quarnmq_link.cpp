// The library's link against a real libzmq ROUTER: frames of every size both ways, plain
// and under CURVE; it answers the remote's heartbeats, and it stops reading while the
// workers hold more reply bytes than their budget, the link staying up however long that
// lasts.
#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "quarnmq/quarnmq.hpp"
#include "test_quarnmq_peer.hpp"

namespace {

using namespace quarnmq_test;
using quarnmq::ConnectionID;
using quarnmq::LogLevel;
using quarnmq::QuarnMQ;

class Mechanisms : public ::testing::TestWithParam<bool> {};

// Sizes around the short frame's limit and far past it, an empty frame, many frames, and
// enough messages (five frames a reply) that CURVE's nonces climb through a byte's worth
// and more.
TEST_P(Mechanisms, FramesOfEverySizeCrossBothWays) {
    const bool curve = GetParam();
    const ServerKeys keys;
    Peer peer{"tcp://127.0.0.1:*",
              [](const Frames& request) {
                  Frames reply{"REPLY", request.at(1)};
                  reply.insert(reply.end(), request.rbegin(), request.rend() - 2);
                  return std::vector<Frames>{reply};
              },
              curve ? keys.secret : std::string{}};
    const std::string url = curve ? curve_url(peer.endpoint(), keys.public_hex) : peer.endpoint();
    LogRecorder log;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.start();
    mq.request_timeout(4 * std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound));
    const ConnectionID daemon = connect_and_wait(mq, url);
    // Past one read of the link (64 KiB). Larger ones cross in the hostile-reply tests: here
    // a race detector's checks of the peer's libzmq make them take minutes under CURVE.
    const Frames sizes{std::string(255, 'a'), std::string(256, 'b'), "", std::string(70000, 'c')};
    for (int round = 0; round < 100; ++round) {
        const std::string body = sizes[round % sizes.size()];
        Counter done;
        Frames got;
        bool ok = false;
        mq.request(
            daemon, "rpc.test",
            [&](bool success, Frames parts) {
                ok = success;
                got = std::move(parts);
                done.add();
            },
            body, "second", std::string(round, 'x'));
        ASSERT_TRUE(done.wait_for(1));
        ASSERT_TRUE(ok) << "round " << round;
        EXPECT_EQ(got, (Frames{std::string(round, 'x'), "second", body})) << "round " << round;
    }
    EXPECT_TRUE(log.find("").empty()) << "nothing logged at warn on success";
}

// Longer than the link's own heartbeat time-out (1.5 s): a link that a missed heartbeat
// would drop is gone within it.
constexpr auto past_heartbeat_timeout = 2500ms;

// A ROUTER that pings its peers every 100 ms and drops one that sends nothing back within
// 200 ms, with a monitor on its disconnects; it answers nothing. curve_secret: Z85, makes
// it a CURVE server.
class PingingRouter {
  public:
    explicit PingingRouter(const std::string& curve_secret)
        : router_{context_, zmq::socket_type::router}, monitor_{context_, zmq::socket_type::pair} {
        router_.set(zmq::sockopt::linger, 0);
        router_.set(zmq::sockopt::heartbeat_ivl, 100);
        router_.set(zmq::sockopt::heartbeat_timeout, 200);
        if (!curve_secret.empty()) {
            router_.set(zmq::sockopt::curve_server, 1);
            router_.set(zmq::sockopt::curve_secretkey, curve_secret);
        }
        if (zmq_socket_monitor(router_.handle(), "inproc://pinging-router",
                               ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0)
            std::abort();
        monitor_.connect("inproc://pinging-router");
        router_.bind("tcp://127.0.0.1:*");
    }
    ~PingingRouter() { zmq_socket_monitor(router_.handle(), nullptr, 0); }

    std::string endpoint() { return router_.get(zmq::sockopt::last_endpoint); }
    // The next monitor event within the bound, or 0.
    uint16_t next_event(std::chrono::milliseconds bound) {
        zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, bound) <= 0) return 0;
        zmq::message_t event, address;
        (void)monitor_.recv(event);
        (void)monitor_.recv(address);
        uint16_t number = 0;
        std::memcpy(&number, event.data(), sizeof number);
        return number;
    }

  private:
    zmq::context_t context_;
    zmq::socket_t router_;
    zmq::socket_t monitor_;
};

TEST_P(Mechanisms, TheRemotesPingsAreAnswered) {
    const bool curve = GetParam();
    const ServerKeys keys;
    LogRecorder log;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.start();
    PingingRouter router{curve ? keys.secret : std::string{}};
    connect_and_wait(mq, curve ? curve_url(router.endpoint(), keys.public_hex) : router.endpoint());
    ASSERT_EQ(router.next_event(std::chrono::milliseconds{hang_bound}),
              ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    // Our own pings come every 500 ms: only the answers keep it within 200 ms.
    EXPECT_EQ(router.next_event(past_heartbeat_timeout), 0) << "the router dropped the link";
}

// Past the 5 s after which a ROUTER drops a peer whose last ping asked for a ttl.
constexpr auto past_old_ping_ttl = 6s;

// An idle link sends nothing, so its pings must not have asked the remote to drop it
// when it goes quiet: after a quiet spell the same link still carries a request.
TEST_P(Mechanisms, AnIdleLinkOutlastsItsLastPing) {
    const bool curve = GetParam();
    const ServerKeys keys;
    // All that the library's threads touch outlives it.
    Counter changes, answered;
    LogRecorder log;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.on_link_change(
        [&](ConnectionID, quarnmq::LinkState, uint64_t, const std::string&) { changes.add(); });
    mq.start();
    Peer peer{"tcp://127.0.0.1:*", Peer::echo, curve ? keys.secret : std::string{}};
    const ConnectionID daemon =
        connect_and_wait(mq, curve ? curve_url(peer.endpoint(), keys.public_hex) : peer.endpoint());
    ASSERT_TRUE(changes.wait_for(1));
    const auto ask = [&] {
        mq.request(
            daemon, "rpc.test",
            [&](bool success, Frames) {
                if (success) answered.add();
            },
            "{}");
    };
    ask();  // its heartbeats ping the remote until the reply comes
    ASSERT_TRUE(answered.wait_for(1));
    EXPECT_FALSE(changes.wait_for(2, past_old_ping_ttl)) << "the idle link was dropped";
    ask();
    EXPECT_TRUE(answered.wait_for(2));
    EXPECT_EQ(changes.value(), 1) << "the request took a new link";
}

INSTANTIATE_TEST_SUITE_P(Link, Mechanisms, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "curve" : "plain"; });

// The callbacks inside at once, and the most there have been: a callback that leaves (its
// gate given up on a slow machine) lets the next reply in, and the count stays true.
class Occupancy {
  public:
    void enter() {
        std::lock_guard lock{mutex_};
        most_ = std::max(most_, ++inside_);
        changed_.notify_all();
    }
    void leave() {
        std::lock_guard lock{mutex_};
        --inside_;
    }
    // Whether at least n have been inside at once, within the bound.
    bool reached(int n, std::chrono::milliseconds bound = hang_bound) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, bound, [&] { return most_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0, most_ = 0;
};

// The budget counts the bytes of the replies whose callbacks have not returned: while four
// of 10 MiB are held (past 32 MiB), no fifth callback begins, however long they are held,
// and the link is kept though its remote's PONGs wait unread behind the replies.
TEST(QuarnMQLinkBackPressure, RepliesOverTheBudgetWaitUnreadWhileTheLinkStaysUp) {
    constexpr int requests = 8;
    constexpr size_t part_size = 10 << 20;
    // All that the library's threads touch outlives it.
    Counter changes, answered;
    Occupancy holding;
    Gate gate;
    LogRecorder log;
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.on_link_change(
        [&](ConnectionID, quarnmq::LinkState, uint64_t, const std::string&) { changes.add(); });
    mq.start();
    // The replies wait on the gate well past the default time-out in a slow build.
    mq.request_timeout(4 * std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound));
    Peer peer{"tcp://127.0.0.1:*", [](const Frames& request) {
                  return std::vector<Frames>{{"REPLY", request.at(1), std::string(part_size, 'r')}};
              }};
    const ConnectionID daemon = connect_and_wait(mq, peer.endpoint());
    ASSERT_TRUE(changes.wait_for(1));

    for (int i = 0; i < requests; ++i)
        mq.request(
            daemon, "rpc.test",
            [&](bool success, Frames parts) {
                holding.enter();
                gate.wait();
                if (success && parts.size() == 1 && parts[0].size() == part_size) answered.add();
                holding.leave();  // before its bytes leave the budget with the callback
            },
            "{}");
    ASSERT_TRUE(peer.wait_received(requests));
    // 32 MiB out: the fourth reply takes it over, and the link is read no further.
    ASSERT_TRUE(holding.reached(4));
    EXPECT_FALSE(holding.reached(5, past_heartbeat_timeout));
    EXPECT_EQ(changes.value(), 1) << "the link changed while it was not read";
    gate.open();
    EXPECT_TRUE(answered.wait_for(requests));
    EXPECT_EQ(changes.value(), 1);
}

}  // namespace
