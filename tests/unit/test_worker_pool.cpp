// The worker pool never lets a job wait for a busy worker: jobs that block on one another
// all run at once, however many workers were idle when they came. When the system refuses
// threads, jobs blocked on nested jobs still finish, and the jobs left waiting all run once
// threads can be had again. A job waiting for the jobs posted for its own worker runs them.
// A job held for a running worker runs there after it, or on another worker once due.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate.hpp"
#include "quarnmq/detail/spin.hpp"
#include "quarnmq/detail/worker_pool.hpp"

namespace {

using quarnmq::detail::Job;
using quarnmq::detail::Lane;
using quarnmq::detail::WorkerPool;
using namespace std::chrono_literals;

// Bounds every wait, so that a pool that runs too few jobs at once fails instead of hanging.
constexpr auto wait_limit = 30s;

// Jobs that each wait until all of them have started: they finish only when all run at once.
class Rendezvous {
  public:
    explicit Rendezvous(size_t jobs) : jobs_{jobs} {}

    void post_to(WorkerPool& pool) {
        for (size_t i = 0; i < jobs_; ++i) pool.post(Job{[this] { meet(); }});
    }

    // How many jobs saw all the others start; waits for all of them to end.
    size_t wait_all_met() {
        std::unique_lock lock{mutex_};
        changed_.wait_for(lock, 2 * wait_limit, [&] { return ended_ == jobs_; });
        return met_;
    }

  private:
    void meet() {
        std::unique_lock lock{mutex_};
        ++started_;
        changed_.notify_all();
        if (changed_.wait_for(lock, wait_limit, [&] { return started_ == jobs_; })) ++met_;
        ++ended_;
        changed_.notify_all();
    }

    const size_t jobs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t started_ = 0, met_ = 0, ended_ = 0;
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
                         [](const testing::TestParamInfo<BurstCase>& test) {
                             return "idle" + std::to_string(test.param.idle_before) + "_jobs" +
                                    std::to_string(test.param.jobs);
                         });

// Starts threads while it has some left to give, then refuses like a task limit would.
class ThreadLimit {
  public:
    explicit ThreadLimit(int threads) : left_{threads} {}

    WorkerPool::ThreadStarter starter() {
        return [this](void* (*entry)(void*), void* argument) {
            if (left_.fetch_sub(1) <= 0) {
                left_.fetch_add(1);
                return false;
            }
            return WorkerPool::start_detached(entry, argument);
        };
    }

    void allow(int more) { left_.fetch_add(more); }

  private:
    std::atomic<int> left_;
};

// Whether the pool's capacity reaches expected within wait_limit: it is set when a start
// returns, which may come after the thread it started has run a job.
bool capacity_becomes(const WorkerPool& pool, size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (pool.capacity() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return pool.capacity() == expected;
}

struct LimitCase {
    int general_threads;  // workers the system allows besides the reserve
    size_t blocked_jobs;  // each waits for a nested job that it posts itself
};

class WorkerPoolThreadLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(WorkerPoolThreadLimit, JobsBlockedOnNestedJobsAllFinish) {
    const auto [general_threads, blocked_jobs] = GetParam();
    ThreadLimit limit{1 + general_threads};
    WorkerPool pool{limit.starter()};
    std::vector<Gate> nested_ran(blocked_jobs), finished(blocked_jobs);
    Gate all_posted;  // holds every job on its worker until then
    std::atomic<size_t> saw_nested{0};
    for (size_t i = 0; i < blocked_jobs; ++i) {
        pool.post(Job{[&, i] {
            pool.post(Job{[&, i] { nested_ran[i].open(); }}, Lane::nested);
            if (nested_ran[i].wait()) ++saw_nested;
            all_posted.wait();
            finished[i].open();
        }});
    }
    // With more jobs than threads a start was refused, and the pool knows its size once
    // the starts under way have all returned.
    const size_t threads = static_cast<size_t>(general_threads);
    if (blocked_jobs > threads)
        EXPECT_TRUE(capacity_becomes(pool, threads));
    else
        EXPECT_GE(pool.capacity(), threads);
    all_posted.open();
    for (auto& job : finished) ASSERT_TRUE(job.wait());
    EXPECT_EQ(saw_nested.load(), blocked_jobs);
}

INSTANTIATE_TEST_SUITE_P(GeneralThreadsAndJobs, WorkerPoolThreadLimit,
                         testing::Values(LimitCase{1, 1}, LimitCase{2, 2}, LimitCase{1, 4},
                                         LimitCase{3, 8}),
                         [](const testing::TestParamInfo<LimitCase>& test) {
                             return "threads" + std::to_string(test.param.general_threads) +
                                    "_jobs" + std::to_string(test.param.blocked_jobs);
                         });

class WorkerPoolJobsLeftWaiting : public testing::TestWithParam<size_t> {};

// Jobs that block on one another, all but the first refused a worker: once threads can be
// had again the pool starts one for each of the others by itself (nothing more is posted),
// not only for the first of them, which would then wait in vain for the rest.
TEST_P(WorkerPoolJobsLeftWaiting, AllRunAtOnceWhenThreadsCanBeHadAgain) {
    const size_t refused = GetParam();
    ThreadLimit limit{2};  // the reserve and one worker
    WorkerPool pool{limit.starter()};
    Rendezvous rendezvous{1 + refused};
    rendezvous.post_to(pool);
    EXPECT_EQ(pool.capacity(), 1u);

    limit.allow(static_cast<int>(refused));
    EXPECT_EQ(rendezvous.wait_all_met(), 1 + refused);
    EXPECT_TRUE(capacity_becomes(pool, WorkerPool::max_workers));
}

INSTANTIATE_TEST_SUITE_P(Refused, WorkerPoolJobsLeftWaiting, testing::Values(1, 2, 4),
                         [](const testing::TestParamInfo<size_t>& test) {
                             return "refused" + std::to_string(test.param);
                         });

TEST(WorkerPoolThreadLimit, NoReserveWorkerIsAStartFailure) {
    ThreadLimit limit{0};
    EXPECT_THROW(WorkerPool{limit.starter()}, std::system_error);
}

// A worker that has just finished a job looks for the next one for a moment before it
// sleeps; jobs that come then must still each get a worker of their own. Many short
// rounds, so that the jobs often arrive while that worker is looking.
TEST(WorkerPoolAfterAJob, JobsPostedAsAWorkerFreesUpEachGetAWorker) {
    WorkerPool pool;
    constexpr size_t rounds = 200;
    for (size_t round = 0; round < rounds; ++round) {
        std::promise<void> ended;
        pool.post(Job{[&ended] { ended.set_value(); }});
        ended.get_future().wait();
        Rendezvous rendezvous{3};
        rendezvous.post_to(pool);
        ASSERT_EQ(rendezvous.wait_all_met(), 3u) << "round " << round;
    }
}

// Holding is off where spinning does not pay (two CPUs or fewer): post wakes a worker there.
class WorkerPoolHeld : public testing::Test {
  protected:
    void SetUp() override {
        if (!quarnmq::detail::spinning_pays()) GTEST_SKIP() << "no holding on two CPUs or fewer";
        pool_.hold_jobs();
    }

    WorkerPool pool_;
};

// The only general worker is busy, so the job waits for it rather than wake another: it
// runs on the same thread, right after. A dispatch before the job's time leaves it held.
TEST_F(WorkerPoolHeld, AJobPostedWhileAWorkerRunsRunsThereAfterIt) {
    Gate started, release, ran;
    std::thread::id first, second;
    pool_.post(Job{[&] {
        first = std::this_thread::get_id();
        started.open();
        release.wait();
    }});
    ASSERT_TRUE(started.wait());
    const auto before = WorkerPool::Clock::now();
    pool_.post(Job{[&] {
        second = std::this_thread::get_id();
        ran.open();
    }});
    pool_.dispatch_held(before);
    release.open();
    ASSERT_TRUE(ran.wait());
    EXPECT_EQ(first, second);
}

// Once due (its time has passed, or the poster is about to sleep) a held job goes to
// another worker while the one it waited for is still blocked.
TEST_F(WorkerPoolHeld, AHeldJobRunsElsewhereOnceDue) {
    for (const bool sleeping : {true, false}) {
        Gate started, release, ran, left;
        pool_.post(Job{[&] {
            started.open();
            release.wait();
            left.open();
        }});
        ASSERT_TRUE(started.wait());
        pool_.post(Job{[&] { ran.open(); }});
        pool_.dispatch_held(sleeping ? WorkerPool::Clock::time_point::max()
                                     : WorkerPool::Clock::now() + WorkerPool::longest_hold);
        EXPECT_TRUE(ran.wait()) << (sleeping ? "before sleeping" : "past its time");
        release.open();
        ASSERT_TRUE(left.wait());  // the gates are this round's
    }
}

// A job that waits for the jobs posted for its own worker (the replies to its requests)
// takes them itself while it waits; one that ran on another worker before the wait began,
// or while it was beginning, still ends the wait at once.
class WorkerPoolOwnJobs : public testing::Test {
  protected:
    // Posts a job that waits for its own jobs until finished is set, after go opens; its
    // worker's id and what run_own_until returned come back through the futures.
    void post_waiter(Gate& go) {
        pool_.post(Job{[this, &go] {
            waiter_thread_ = std::this_thread::get_id();
            id_.set_value(pool_.worker_id());
            go.wait();
            const auto deadline = std::chrono::steady_clock::now() + 2 * wait_limit;
            result_.set_value(pool_.run_own_until(
                [this] {
                    waiting_.open();
                    return finished_.load();
                },
                deadline));
        }});
    }

    bool waiter_returned_true() {
        auto result = result_.get_future();
        return result.wait_for(wait_limit) == std::future_status::ready && result.get();
    }

    std::promise<uint64_t> id_;
    std::promise<bool> result_;
    std::thread::id waiter_thread_, ran_on_;
    Gate waiting_;  // open once the waiter has looked at its condition
    std::atomic<bool> finished_{false};
    WorkerPool pool_;  // first to go: its jobs use the rest
};

TEST_F(WorkerPoolOwnJobs, AJobForAWaitingWorkerRunsOnThatWorker) {
    Gate go;
    go.open();
    post_waiter(go);
    const uint64_t id = id_.get_future().get();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(pool_.worker_id(), 0u);  // not a worker
    EXPECT_EQ(pool_.own_jobs(0), nullptr);
    ASSERT_TRUE(waiting_.wait());
    pool_.post(Job{[this] {
                   ran_on_ = std::this_thread::get_id();
                   finished_ = true;
               }},
               Lane::nested, pool_.own_jobs(id));
    EXPECT_TRUE(waiter_returned_true());
    EXPECT_EQ(ran_on_, waiter_thread_);
}

TEST_F(WorkerPoolOwnJobs, AJobThatRanElsewhereWhileTheWaitBeganEndsIt) {
    Gate go;
    post_waiter(go);
    const uint64_t id = id_.get_future().get();
    // Posted before the wait begins, so another worker takes it; it finishes only once
    // the waiter is inside its wait, which nothing but this job's end can then cut short.
    pool_.post(Job{[this] {
                   ran_on_ = std::this_thread::get_id();
                   waiting_.wait();
                   finished_ = true;
               }},
               Lane::nested, pool_.own_jobs(id));
    go.open();
    EXPECT_TRUE(waiter_returned_true());
    EXPECT_NE(ran_on_, waiter_thread_);
}

TEST_F(WorkerPoolOwnJobs, TheWaitEndsFalseAtItsDeadline) {
    std::promise<bool> result;
    pool_.post(Job{[&] {
        result.set_value(
            pool_.run_own_until([] { return false; }, std::chrono::steady_clock::now() + 10ms));
    }});
    auto returned = result.get_future();
    ASSERT_EQ(returned.wait_for(wait_limit), std::future_status::ready);
    EXPECT_FALSE(returned.get());
}

}  // namespace
