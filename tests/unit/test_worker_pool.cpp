// The worker pool never lets a job wait for a busy worker: jobs that block on one another
// all run at once, however many workers were idle when they came.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "quarnmq/worker_pool.hpp"

namespace {

using quarnmq::detail::Job;
using quarnmq::detail::WorkerPool;
using namespace std::chrono_literals;

// Bounds every wait, so that a pool that runs too few jobs at once fails instead of hanging.
constexpr auto wait_limit = 30s;

// Jobs that each wait until all of them have started: they finish only when all run at once.
class Rendezvous {
  public:
    explicit Rendezvous(size_t jobs) : jobs{jobs} {}

    void post_to(WorkerPool& pool) {
        for (size_t i = 0; i < jobs; ++i) pool.post(Job{[this] { meet(); }});
    }

    // How many jobs saw all the others start; waits for all of them to end.
    size_t wait_all_met() {
        std::unique_lock lock{mutex};
        changed.wait_for(lock, 2 * wait_limit, [&] { return ended == jobs; });
        return met;
    }

  private:
    void meet() {
        std::unique_lock lock{mutex};
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, wait_limit, [&] { return started == jobs; })) ++met;
        ++ended;
        changed.notify_all();
    }

    const size_t jobs;
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0, met = 0, ended = 0;
};

struct BurstCase {
    size_t idle_before;  // workers left idle by an earlier burst
    size_t jobs;
};

class WorkerPoolBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(WorkerPoolBurst, EveryBlockingJobGetsAWorker) {
    const auto [idle_before, jobs] = GetParam();
    WorkerPool pool;
    if (idle_before > 0) {
        Rendezvous warm_up{idle_before};
        warm_up.post_to(pool);
        ASSERT_EQ(warm_up.wait_all_met(), idle_before);
    }
    Rendezvous rendezvous{jobs};
    rendezvous.post_to(pool);
    EXPECT_EQ(rendezvous.wait_all_met(), jobs);
}

INSTANTIATE_TEST_SUITE_P(IdleAndBurstSizes, WorkerPoolBurst,
                         testing::Values(BurstCase{0, 1}, BurstCase{0, 8}, BurstCase{3, 2},
                                         BurstCase{3, 3}, BurstCase{3, 12}),
                         [](const testing::TestParamInfo<BurstCase>& info) {
                             return "idle" + std::to_string(info.param.idle_before) + "_jobs" +
                                    std::to_string(info.param.jobs);
                         });

}  // namespace
