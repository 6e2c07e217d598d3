// What the library's link does, whatever the remote does: a busy ROUTER is reported not
// answering and its requests wait on the same link; a frame over its bound ends the link
// at its header; a refused handshake fails what waits at once, with the remote's reason;
// a remote that drops every link is tried a few times a second at most; a remote that
// pings and never reads cannot grow the queue; a ZMTP 3.0 remote is never pinged.
#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "quarnmq/detail/connection.hpp"
#include "quarnmq/quarnmq.hpp"
#include "raw_zmtp_peer.hpp"
#include "test_quarnmq_peer.hpp"

namespace {

using namespace quarnmq_test;
using quarnmq::ConnectionID;
using quarnmq::LinkState;
using quarnmq::LogLevel;
using quarnmq::QuarnMQ;

class LinkDiscipline : public ::testing::Test {
  protected:
    void SetUp() override {
        mq_->on_link_change(links_.observer());
        mq_->start();
        // Far longer than any wait here: a failure within one cannot be a time-out.
        mq_->request_timeout(10 *
                             std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound));
    }
    ConnectionID connect(const std::string& url) {
        return mq_->connect_remote(quarnmq::address{url}, quarnmq::ConnectSuccess{},
                                   quarnmq::ConnectFailure{});
    }
    static bool failed(Outcome& outcome) {
        if (!outcome.calls.wait_for(1)) return false;
        std::lock_guard lock{outcome.mutex};
        return !outcome.success;
    }
    static bool answered(Outcome& outcome, const Frames& parts) {
        if (!outcome.calls.wait_for(1)) return false;
        std::lock_guard lock{outcome.mutex};
        return outcome.success && outcome.parts == parts;
    }

    LogRecorder log_;
    LinkLog links_;
    std::unique_ptr<QuarnMQ> mq_ = std::make_unique<QuarnMQ>(log_.logger(), LogLevel::warn);
};

// A ROUTER whose application reads nothing until the gate opens, then echoes: its zmq
// stops reading the link once rcvhwm messages wait, PINGs behind them unread.
class BusyRouter {
  public:
    static constexpr int rcvhwm = 5;

    BusyRouter() : router_{context_, zmq::socket_type::router} {
        router_.set(zmq::sockopt::linger, 0);
        router_.set(zmq::sockopt::rcvhwm, rcvhwm);
        router_.set(zmq::sockopt::sndhwm, 0);
        router_.bind("tcp://127.0.0.1:*");
        endpoint_ = router_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread{[this] { serve(); }};
    }
    ~BusyRouter() {
        stop_ = true;
        gate.open();
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }
    int received() { return received_.value(); }
    bool wait_received(int n) { return received_.wait_for(n); }

    Gate gate;

  private:
    void serve() {
        gate.wait();
        while (!stop_) {
            zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds{20});
            std::vector<zmq::message_t> parts;
            while (zmq::recv_multipart(router_, std::back_inserter(parts),
                                       zmq::recv_flags::dontwait)) {
                received_.add();
                router_.send(parts[0], zmq::send_flags::sndmore);
                router_.send(zmq::str_buffer("REPLY"), zmq::send_flags::sndmore);
                router_.send(parts[2], zmq::send_flags::sndmore);
                router_.send(parts[3], zmq::send_flags::none);
                parts.clear();
            }
        }
    }

    zmq::context_t context_;
    zmq::socket_t router_;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    Counter received_;
    std::thread thread_;
};

TEST_F(LinkDiscipline, ABusyRouterIsNotAnsweringAndItsRequestsGoOnce) {
    constexpr int requests = 4 * BusyRouter::rcvhwm;
    BusyRouter router;
    const ConnectionID daemon = connect(router.endpoint());
    links_.wait_for(LinkState::up);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < requests; ++i)
        outcomes.push_back(send_request(*mq_, daemon, std::to_string(i)));
    links_.wait_for(LinkState::not_answering);
    router.gate.open();
    for (int i = 0; i < requests; ++i)
        EXPECT_TRUE(answered(*outcomes[i], {std::to_string(i)})) << "request " << i;
    links_.wait_for(LinkState::up);
    EXPECT_EQ(router.received(), requests) << "a request went twice";
    EXPECT_EQ(links_.states(),
              (std::vector<LinkState>{LinkState::up, LinkState::not_answering, LinkState::up}));
}

TEST_F(LinkDiscipline, AFrameOverItsBoundEndsTheLinkAtItsHeaderAndItsRequestGoesAgain) {
    RawListener listener;
    const ConnectionID daemon = connect(listener.url());
    const auto outcome = send_request(*mq_, daemon, "again");
    auto first = listener.accept();
    ASSERT_TRUE(first && first->handshake());
    const auto request = first->read_message();
    ASSERT_TRUE(request);
    std::string huge = raw_frame("REPLY", true) + raw_frame(request->at(1), true);
    huge += '\x02';  // a long frame, the last of its message
    zmtp::append_be(huge, uint64_t{1} << 62, 8);
    ASSERT_TRUE(first->write(huge));
    // Bytes keep coming, far past every bound, until the library has ended the link.
    const std::string chunk(1 << 16, 'z');
    bool ended = false;
    for (int i = 0; i < 4096 && !ended; ++i) ended = !first->write(chunk);
    EXPECT_TRUE(ended) << "256 MiB of one frame were taken";

    auto second = listener.accept();
    ASSERT_TRUE(second && second->handshake());
    const auto again = second->read_message();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *request);
    ASSERT_TRUE(second->write(raw_frame("REPLY", true) + raw_frame(again->at(1), true) +
                              raw_frame("200", true) + raw_frame("again")));
    EXPECT_TRUE(answered(*outcome, {"200", "again"}));
    EXPECT_FALSE(log_.find("a part of 4611686018427387904 bytes").empty());
}

TEST_F(LinkDiscipline, AReplyComingSlowlyIsTrafficNotSilence) {
    RawListener listener;
    const ConnectionID daemon = connect(listener.url());
    const auto outcome = send_request(*mq_, daemon, "slow");
    auto peer = listener.accept();
    ASSERT_TRUE(peer && peer->handshake());
    const auto request = peer->read_message();
    ASSERT_TRUE(request);
    // One long frame written in pieces over twice the heartbeat time-out: bytes keep
    // coming, so the link is answering all along though no frame is whole until the end.
    const std::string body(1 << 20, 'v');
    const std::string reply = raw_frame("REPLY", true) + raw_frame(request->at(1), true) +
                              raw_frame("200", true) + raw_frame(body);
    constexpr int pieces = 30;
    const auto pause = 2 * quarnmq::detail::Connection::heartbeat_timeout / pieces;
    for (int i = 0; i < pieces; ++i) {
        const size_t from = reply.size() * i / pieces, to = reply.size() * (i + 1) / pieces;
        ASSERT_TRUE(peer->write(reply.substr(from, to - from)));
        std::this_thread::sleep_for(pause);  // the remote's pace, not a wait for the library
    }
    EXPECT_TRUE(answered(*outcome, {"200", body}));
    EXPECT_EQ(links_.states(), (std::vector<LinkState>{LinkState::up}));
}

struct RefusalCase {
    const char* name;
    std::string greeting;        // what the remote greets with
    std::string after_greeting;  // what it sends once it has the client's greeting
    std::string reason;          // what the link is refused with
};

std::string ready_of(const char* socket_type) {
    std::string metadata;
    zmtp::append_property(metadata, "Socket-Type", socket_type);
    return raw_command("READY", metadata);
}

std::vector<RefusalCase> refusal_cases() {
    return {
        {"ErrorAfterReady", raw_greeting(), raw_error("bad metadata"),
         "the peer refused the handshake: bad metadata"},
        {"NotARouter", raw_greeting(), ready_of("DEALER"), "the peer is a DEALER, not a ROUTER"},
        // Eleven bytes and nothing more: no 64-byte greeting is waited for.
        {"ZmtpTwo", raw_greeting(1, 0).substr(0, 11), "", "the peer speaks ZMTP 2.0, not 3"},
        {"ZmtpOne", std::string{"\x05\x01", 2}, "", "the peer speaks ZMTP 1.0, not 3"},
    };
}

class Refusals : public LinkDiscipline, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, FailTheHeldRequestsAtOnceWithTheRemotesReasonAndAreRetried) {
    const RefusalCase& c = GetParam();
    RawListener listener;
    const ConnectionID daemon = connect(listener.url());
    const auto outcome = send_request(*mq_, daemon, "{}");
    auto link = listener.accept();
    ASSERT_TRUE(link && link->write(c.greeting));
    if (!c.after_greeting.empty()) {
        ASSERT_TRUE(link->read(zmtp::greeting_size));
        ASSERT_TRUE(link->write(c.after_greeting));
    }
    EXPECT_TRUE(failed(*outcome));
    links_.wait_for(LinkState::refused);
    EXPECT_EQ(links_.latest_reason(), c.reason);
    EXPECT_TRUE(log_.wait_for("the link to " + listener.url() + " was refused: " + c.reason));
    EXPECT_TRUE(listener.accept()) << "not tried again";
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& test) { return std::string{test.param.name}; });

// A CURVE ROUTER whose ZAP handler denies every client key, as libzmq asks it after the
// client's INITIATE.
class KeyDenyingRouter {
  public:
    explicit KeyDenyingRouter(const std::string& curve_secret)
        : zap_{context_, zmq::socket_type::rep}, router_{context_, zmq::socket_type::router} {
        zap_.bind("inproc://zeromq.zap.01");
        zap_thread_ = std::thread{[this] { deny(); }};
        router_.set(zmq::sockopt::linger, 0);
        router_.set(zmq::sockopt::curve_server, 1);
        router_.set(zmq::sockopt::curve_secretkey, curve_secret);
        router_.bind("tcp://127.0.0.1:*");
        endpoint_ = router_.get(zmq::sockopt::last_endpoint);
    }
    ~KeyDenyingRouter() {
        stop_ = true;
        zap_thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }

  private:
    void deny() {
        while (!stop_) {
            zmq::pollitem_t item{zap_.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds{20}) <= 0) continue;
            std::vector<zmq::message_t> request;
            if (!zmq::recv_multipart(zap_, std::back_inserter(request))) continue;
            const std::vector<std::string> reply{
                "1.0", request.at(1).to_string(), "400", "not on the list", "", ""};
            for (size_t i = 0; i < reply.size(); ++i)
                zap_.send(zmq::buffer(reply[i]),
                          i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }

    zmq::context_t context_;
    zmq::socket_t zap_;
    zmq::socket_t router_;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::thread zap_thread_;
};

TEST_F(LinkDiscipline, AKeyDeniedAfterInitiateIsOursNotTheServers) {
    const ServerKeys keys;
    KeyDenyingRouter router{keys.secret};
    const ConnectionID daemon = connect(curve_url(router.endpoint(), keys.public_hex));
    EXPECT_TRUE(failed(*send_request(*mq_, daemon, "{}")));
    links_.wait_for(LinkState::refused);
    EXPECT_EQ(links_.latest_reason(), "the peer denied our key after INITIATE: 400");
}

TEST_F(LinkDiscipline, ARemoteThatDropsEveryLinkIsTriedAFewTimesASecondAtMost) {
    RawListener listener;
    connect(listener.url());
    int links = 0;
    const auto window = std::chrono::seconds{2};
    const auto until = std::chrono::steady_clock::now() + window;
    // The back-off from 100 ms doubling to 1 s leaves room for six links in the window
    // at the most; without it they come by the thousand.
    for (int i = 0; i < 1000; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto link = listener.accept(left);
        if (!link) break;
        if (link->handshake()) ++links;
    }
    std::cout << links << " links in " << window.count() << " s\n";
    EXPECT_GE(links, 1);
    EXPECT_LE(links, 8);
    EXPECT_LE(links_.states().size(), static_cast<size_t>(2 * links + 1));
}

size_t resident_bytes() {
    std::ifstream statm{"/proc/self/statm"};
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(LinkDiscipline, ARemoteThatPingsAndNeverReadsCannotGrowTheQueue) {
    constexpr size_t pings = 6'000'000;
    RawListener listener;
    const ConnectionID daemon = connect(listener.url());
    const auto outcome = send_request(*mq_, daemon, "after the pings");
    auto link = listener.accept();
    ASSERT_TRUE(link && link->handshake());
    const auto request = link->read_message();
    ASSERT_TRUE(request);
    // From here the remote reads nothing: every PONG stays with the library.
    const size_t before = resident_bytes();
    const std::string ping = raw_command("PING", std::string{"\x00\x00", 2});
    std::string batch;
    for (size_t i = 0; i < 8192; ++i) batch += ping;
    for (size_t sent = 0; sent < pings; sent += 8192) ASSERT_TRUE(link->write(batch));
    // The reply comes after every PING: its answer means all of them were read.
    ASSERT_TRUE(link->write(raw_frame("REPLY", true) + raw_frame(request->at(1), true) +
                            raw_frame("after the pings")));
    EXPECT_TRUE(answered(*outcome, {"after the pings"}));
    const size_t after = resident_bytes();  // read once: a second read may differ
    const size_t grown = after - std::min(after, before);
    std::cout << pings * 7 / 1000000 << " MB of PONGs asked for, " << grown / 1000000
              << " MB more resident\n";
    EXPECT_LT(grown, size_t{16} << 20);
}

struct VersionCase {
    const char* name;
    uint8_t minor;
    bool pinged;
};

class PeerVersions : public LinkDiscipline, public ::testing::WithParamInterface<VersionCase> {};

// A request waits unanswered for longer than two heartbeat intervals (0.5 s each).
TEST_P(PeerVersions, AreHeartbeatenOnlyWhenTheyKnowPing) {
    const VersionCase& c = GetParam();
    RawListener listener;
    const ConnectionID daemon = connect(listener.url());
    const auto outcome = send_request(*mq_, daemon, "{}");
    auto link = listener.accept();
    ASSERT_TRUE(link && link->handshake(raw_greeting(3, c.minor)));
    const auto request = link->read_message();
    ASSERT_TRUE(request);
    const auto next = link->read_frame(std::chrono::milliseconds{1200});
    EXPECT_EQ(next.has_value(), c.pinged);
    if (next) {
        EXPECT_EQ(zmtp::parse_command(next->body)->name, "PING");
    }
    ASSERT_TRUE(
        link->write(raw_frame("REPLY", true) + raw_frame(request->at(1), true) + raw_frame("200")));
    EXPECT_TRUE(answered(*outcome, {"200"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerVersions,
                         ::testing::Values(VersionCase{"ThreeOne", 1, true},
                                           VersionCase{"ThreeZero", 0, false}),
                         [](const auto& test) { return std::string{test.param.name}; });

}  // namespace
