// Reply callbacks made to run inline: the I/O thread runs them as their replies come, with
// no worker woken; what they throw is reported and the I/O thread carries on; replies run
// in the order read; requests they send go out from the I/O thread itself.

#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/control_messages.hpp"
#include "quarnmq/quarnmq.hpp"
#include "test_quarnmq_peer.hpp"

namespace {

using namespace quarnmq_test;
using quarnmq::ConnectionID;
using quarnmq::LogLevel;
using quarnmq::QuarnMQ;

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Where and how each callback ran, in the order they ran.
struct Runs {
    struct Run {
        std::string label;
        bool success;
        Frames parts;
        std::string thread;
    };

    void add(std::string label, bool success, Frames parts) {
        {
            std::lock_guard lock{mutex};
            list.push_back({std::move(label), success, std::move(parts), this_thread_name()});
        }
        count.add();
    }
    std::vector<Run> taken() {
        std::lock_guard lock{mutex};
        return list;
    }

    Counter count;
    std::mutex mutex;
    std::vector<Run> list;
};

class InlineCallbacks : public ::testing::Test {
  public:
    void SetUp() override {
        mq_.start();
        daemon_ = connect_and_wait(mq_, peer_.endpoint());
    }

    // A request whose callback, made to run inline, records its run under label.
    void send_inline(const ConnectionID& to, const std::string& label) {
        mq_.request(to, "rpc.test",
                    quarnmq::inline_reply_callback([this, label](bool success, Frames parts) {
                        runs_.add(label, success, std::move(parts));
                    }),
                    label);
    }

    LogRecorder log_;
    TempDir dir_;
    Peer peer_{dir_.ipc("peer.sock")};
    QuarnMQ mq_{log_.logger(), LogLevel::warn};
    ConnectionID daemon_;
    Runs runs_;
};

TEST_F(InlineCallbacks, RunOnTheIOThreadWhereOthersRunOnAWorker) {
    send_inline(daemon_, "inline");
    mq_.request(
        daemon_, "rpc.test",
        [this](bool success, Frames parts) { runs_.add("worker", success, std::move(parts)); },
        "worker");
    ASSERT_TRUE(runs_.count.wait_for(2));
    for (const Runs::Run& run : runs_.taken()) {
        EXPECT_TRUE(run.success) << run.label;
        EXPECT_EQ(run.parts, (Frames{"200", run.label}));
        EXPECT_EQ(run.thread, run.label == "inline" ? "quarnmq-io" : "quarnmq-wrk") << run.label;
    }
}

// Reading a large reply would hold up every link: it goes to a worker all the same.
TEST_F(InlineCallbacks, ALargeReplyRunsOnAWorker) {
    const std::string at_bound(QuarnMQ::max_inline_reply_bytes - 3, 'x');  // "200" and it
    send_inline(daemon_, at_bound);
    ASSERT_TRUE(runs_.count.wait_for(1));
    send_inline(daemon_, at_bound + "x");
    ASSERT_TRUE(runs_.count.wait_for(2));
    const auto runs = runs_.taken();
    EXPECT_EQ(runs.at(0).thread, "quarnmq-io");
    EXPECT_EQ(runs.at(1).thread, "quarnmq-wrk");
    EXPECT_TRUE(runs.at(1).success);
    EXPECT_EQ(runs.at(1).parts.at(1).size(), at_bound.size() + 1);
}

TEST_F(InlineCallbacks, RunInTheOrderTheRepliesCome) {
    constexpr int requests = 200;
    for (int i = 0; i < requests; ++i) send_inline(daemon_, std::to_string(i));
    ASSERT_TRUE(runs_.count.wait_for(requests));
    const auto runs = runs_.taken();
    ASSERT_EQ(runs.size(), size_t{requests});
    // Requests from one thread go out in order, and the peer answers them in order.
    for (int i = 0; i < requests; ++i) EXPECT_EQ(runs[i].label, std::to_string(i));
}

TEST_F(InlineCallbacks, OneThatThrowsIsReportedAndTheIOThreadGoesOn) {
    mq_.request(daemon_, "rpc.test",
                quarnmq::inline_reply_callback(
                    [](bool, Frames) { throw std::runtime_error{"inline fault"}; }),
                "{}");
    ASSERT_TRUE(log_.wait_for("a callback threw: inline fault"));
    send_inline(daemon_, "after");
    ASSERT_TRUE(runs_.count.wait_for(1));
    EXPECT_TRUE(runs_.taken().at(0).success);
}

// Each callback sends the next request from the I/O thread; a request to a connection that
// does not exist fails there at once.
TEST_F(InlineCallbacks, SendFurtherRequestsThemselves) {
    constexpr int chain = 20;
    struct Next {
        InlineCallbacks& test;
        int left;
        void operator()(bool success, Frames parts) {
            test.runs_.add("chain", success, std::move(parts));
            if (left == 0) return test.send_inline(ConnectionID{999999}, "nowhere");
            test.mq_.request(test.daemon_, "rpc.test",
                             quarnmq::make_inline_reply_callback<Next>(test, left - 1), "next");
        }
    };
    mq_.request(daemon_, "rpc.test", quarnmq::make_inline_reply_callback<Next>(*this, chain - 1),
                "first");
    ASSERT_TRUE(runs_.count.wait_for(chain + 1));
    const auto runs = runs_.taken();
    for (int i = 0; i < chain; ++i) {
        EXPECT_TRUE(runs[i].success) << i;
        EXPECT_EQ(runs[i].thread, "quarnmq-io") << i;
    }
    EXPECT_EQ(runs.back().label, "nowhere");
    EXPECT_FALSE(runs.back().success);
    EXPECT_EQ(runs.back().thread, "quarnmq-io");
    EXPECT_EQ(peer_.received(), chain);
}

// Waiting on the I/O thread would wait for replies that only it reads.
TEST_F(InlineCallbacks, MayNotWaitForAReply) {
    mq_.request(daemon_, "rpc.test", quarnmq::inline_reply_callback([this](bool, Frames) {
                    std::promise<void> never;
                    std::future<void> future = never.get_future();
                    mq_.wait_for_reply(future, hang_bound);
                }),
                "{}");
    ASSERT_TRUE(log_.wait_for("a callback threw: quarnmq: wait_for_reply"));
}

// A worker's callback that waits for its own request, whose callback runs inline: the
// worker hears of it without a job of its own.
TEST_F(InlineCallbacks, WakeAWorkerThatWaitsForThem) {
    auto waited = std::make_shared<std::promise<bool>>();
    mq_.request(
        daemon_, "rpc.test",
        [this, waited](bool, Frames) {
            auto value = std::make_shared<std::promise<std::string>>();
            std::future<std::string> future = value->get_future();
            mq_.request(daemon_, "rpc.test",
                        quarnmq::inline_reply_callback([value](bool, Frames parts) {
                            value->set_value(parts.at(1));
                        }),
                        "nested");
            const bool ready = mq_.wait_for_reply(future, hang_bound);
            waited->set_value(ready && future.get() == "nested");
        },
        "outer");
    std::future<bool> outcome = waited->get_future();
    ASSERT_EQ(outcome.wait_for(hang_bound), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

TEST(InlineCallbacksTimeOut, FailOnTheIOThread) {
    LogRecorder log;
    TempDir dir;
    Gate answer;  // the peer answers only once the time-out has been seen
    Peer peer{dir.ipc("peer.sock"), [&](const Frames& request) {
                  answer.wait();
                  return Peer::echo(request);
              }};
    QuarnMQ mq{log.logger(), LogLevel::warn};
    mq.start();
    mq.request_timeout(50ms);
    Runs runs;
    mq.request(connect_and_wait(mq, peer.endpoint()), "rpc.test",
               quarnmq::inline_reply_callback(
                   [&runs](bool success, Frames parts) { runs.add("", success, std::move(parts)); }),
               "{}");
    ASSERT_TRUE(runs.count.wait_for(1));
    answer.open();
    const auto run = runs.taken().at(0);
    EXPECT_FALSE(run.success);
    EXPECT_TRUE(run.parts.empty());
    EXPECT_EQ(run.thread, "quarnmq-io");
}

}  // namespace
