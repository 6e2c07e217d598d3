// The messaging library under load and while it stops: many concurrent requests, callbacks
// that block on nested requests, and destruction with requests pending.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/control_messages.hpp"
#include "quarnmq/quarnmq.hpp"
#include "test_quarnmq_peer.hpp"

namespace {

using namespace quarnmq_test;
using quarnmq::ConnectionID;
using quarnmq::LogLevel;
using quarnmq::QuarnMQ;

std::vector<Frames> never_answer(const Frames&) {
    return {};
}

class QuarnMQLoad : public ::testing::Test {
  protected:
    TempDir dir_;
    Peer peer_{dir_.ipc("peer.sock")};
    QuarnMQ mq_{{}, LogLevel::warn};
};

TEST_F(QuarnMQLoad, ConcurrentRequestsFromSeveralThreadsEachGetTheirOwnReply) {
    constexpr int threads = 8, per_thread = 125;
    mq_.start();
    const ConnectionID daemon = connect_and_wait(mq_, peer_.endpoint());
    Counter done;
    std::atomic<int> matched{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string body = std::to_string(t) + "/" + std::to_string(i);
                mq_.request(
                    daemon, "rpc.test",
                    [&, body](bool success, Frames parts) {
                        if (success && parts == Frames{"200", body}) ++matched;
                        done.add();
                    },
                    body);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(done.wait_for(threads * per_thread));
    EXPECT_EQ(matched.load(), threads * per_thread);
}

// Each reply callback blocks until the reply to a request it sent itself has been handled,
// as the server's names-to-owners handler does for every entry: in a plain wait on the
// future, or in the library's, which runs that reply on the waiting thread.
class NestedWaits : public QuarnMQLoad, public testing::WithParamInterface<bool> {};

TEST_P(NestedWaits, CallbacksBlockedOnNestedRequestsDoNotStarveReplies) {
    const bool library_wait = GetParam();
    constexpr int outer = 200;
    mq_.start();
    const ConnectionID daemon = connect_and_wait(mq_, peer_.endpoint());
    Counter done;
    std::atomic<int> nested_ok{0};
    for (int i = 0; i < outer; ++i) {
        mq_.request(
            daemon, "rpc.outer",
            [&](bool success, Frames) {
                if (!success) return done.add();
                auto nested = std::make_shared<std::promise<bool>>();
                auto result = nested->get_future();
                mq_.request(
                    daemon, "rpc.inner", [nested](bool ok, Frames) { nested->set_value(ok); },
                    std::string{"{}"});
                const bool ready = library_wait
                                       ? mq_.wait_for_reply(result, hang_bound)
                                       : result.wait_for(hang_bound) == std::future_status::ready;
                if (ready && result.get()) ++nested_ok;
                done.add();
            },
            std::string{"{}"});
    }
    ASSERT_TRUE(done.wait_for(outer));
    EXPECT_EQ(nested_ok.load(), outer);
}

INSTANTIATE_TEST_SUITE_P(PlainOrLibraryWait, NestedWaits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& test) {
                             return test.param ? "library_wait" : "plain_wait";
                         });

// Requests pending at destruction fail, and so do the requests their callbacks send while
// the library stops; destruction waits for none of the (long) time-outs.
TEST(QuarnMQStop, DestructionFailsPendingRequestsAndReturnsPromptly) {
    constexpr int requests = 100, resends = 2;
    TempDir dir;
    Peer peer{dir.ipc("peer.sock"), never_answer};
    std::optional<QuarnMQ> mq;
    mq.emplace(quarnmq::Logger{}, LogLevel::warn);
    mq->request_timeout(10 * hang_bound);
    mq->start();
    const ConnectionID daemon = connect_and_wait(*mq, peer.endpoint());

    std::atomic<int> calls{0}, successes{0};
    std::function<void(int)> send = [&](int left) {
        mq->request(
            daemon, "rpc.test",
            [&, left](bool success, Frames) {
                ++calls;
                if (success) ++successes;
                if (left > 0) send(left - 1);
            },
            std::string{"{}"});
    };
    for (int i = 0; i < requests; ++i) send(resends);
    ASSERT_TRUE(peer.wait_received(requests));
    ASSERT_EQ(peer.received(), requests);

    const auto begin = std::chrono::steady_clock::now();
    mq.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, hang_bound);
    EXPECT_EQ(calls.load(), requests * (1 + resends));
    EXPECT_EQ(successes.load(), 0);
}

// The last share of the library can be dropped inside one of its own callbacks, as the
// server's callbacks hold shares of the server that owns it. The peer answers only after
// the test has dropped its own share, so the callback's is the last in every order.
TEST(QuarnMQStop, DestructionFromInsideACallbackCompletes) {
    TempDir dir;
    Gate test_share_dropped;
    Peer peer{dir.ipc("peer.sock"), [&](const Frames& request) {
                  test_share_dropped.wait();
                  return Peer::echo(request);
              }};
    Counter destroyed;
    std::mutex mutex;
    std::thread::id destroyed_on;
    std::unique_ptr<QuarnMQ, std::function<void(QuarnMQ*)>> owner{
        std::make_unique<QuarnMQ>(quarnmq::Logger{}, LogLevel::warn).release(), [&](QuarnMQ* mq) {
            std::default_delete<QuarnMQ>{}(mq);
            {
                std::lock_guard lock{mutex};
                destroyed_on = std::this_thread::get_id();
            }
            destroyed.add();
        }};
    owner->start();
    const ConnectionID daemon = connect_and_wait(*owner, peer.endpoint());
    std::shared_ptr<QuarnMQ> mq = std::move(owner);
    std::atomic<bool> answered{false};
    mq->request(
        daemon, "rpc.test",
        [share = mq, &answered](bool success, Frames) mutable {
            answered = success;
            share.reset();
        },
        std::string{"{}"});
    mq.reset();
    test_share_dropped.open();
    ASSERT_TRUE(destroyed.wait_for(1));
    EXPECT_TRUE(answered.load());
    std::lock_guard lock{mutex};
    EXPECT_NE(destroyed_on, std::this_thread::get_id()) << "destroyed by the test's share";
}

}  // namespace
