// The elastic pool of threads that run callbacks. A callback may block until another job
// has run (a reply handler waiting for the reply to its own nested request), so a job never
// waits for a busy worker: when no idle worker can take it a new one starts, up to
// max_workers. Workers beyond spare_workers end after idle_timeout without work. A worker
// that has finished a job looks for the next one for a few microseconds before it sleeps.
//
// When the system refuses a new thread (a task limit, memory pressure), the job waits and
// the pool has fewer threads than it wants. Two things keep it live then. Nested jobs (the
// replies a blocked job may wait for) have a lane of their own, served first by every
// worker and always by one reserve worker that runs nothing else, so they never queue
// behind blocked jobs. And the pool keeps trying: the reserve retries the start every
// retry_interval while a job waits, and capacity() tells the application how many jobs
// may block at once, so that it can take on less work.
//
// Once hold_jobs() has been called, a posted job may instead wait a few tens of
// microseconds behind a worker that is running a job, while no worker waits for its own
// replies: that worker takes it when it is done, with no wake-up at all. The poster bounds the
// wait: it calls dispatch_held often, and always before it blocks, and a job held past its time
// goes to a parked worker then.
//
// A job that waits for the replies to its own requests can take them itself
// (run_own_until): a job posted for that worker then goes to it, with one wake-up where
// another worker would have needed one and would then have had to wake the waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "quarnmq/detail/job.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

// The jobs posted for one worker, which answer its requests; shared by the worker and by
// every request it has sent.
struct OwnJobs;

class WorkerPool {
  public:
    static constexpr size_t max_workers = QuarnMQ::max_blocking_callbacks;
    static constexpr size_t spare_workers = 2;
    static constexpr std::chrono::seconds idle_timeout{5};
    static constexpr std::chrono::milliseconds retry_interval{100};

    // Starts a detached thread running entry(argument); false when the system refuses.
    using ThreadStarter = std::function<bool(void* (*entry)(void*), void* argument)>;
    static bool start_detached(void* (*entry)(void*), void* argument);

    // Starts the reserve worker; throws std::system_error when it cannot.
    explicit WorkerPool(ThreadStarter starter = start_detached);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    using Clock = std::chrono::steady_clock;

    // Queues job to run on a worker. Any thread. With owner (own_jobs of the worker whose
    // request job answers), the job runs on that worker if it is inside run_own_until.
    void post(Job job, Lane lane = Lane::top, std::shared_ptr<OwnJobs> owner = nullptr);

    // From now on a posted job may wait up to longest_hold for a running worker rather
    // than wake a parked one, while no worker is inside run_own_until; only where spinning
    // pays (more than two CPUs). Whoever calls it must call dispatch_held from then on.
    static constexpr std::chrono::microseconds longest_hold{30};
    void hold_jobs();

    // Hands the jobs held beyond their time at now to parked workers (or new ones); with
    // Clock::time_point::max(), every job held. Cheap when there is nothing to do. Any
    // thread.
    void dispatch_held(Clock::time_point now);

    // The own jobs of the worker with that id; null for 0 and once the worker has ended.
    std::shared_ptr<OwnJobs> own_jobs(uint64_t worker) const;

    // On a worker, inside a job: runs the jobs posted for this worker until done() holds
    // or deadline passes, and returns done(). done() is called under a lock, so it must be
    // quick and take no lock of its own; it is looked at again after every job for this
    // worker, wherever that ran, and must turn true in one of them.
    bool run_own_until(const std::function<bool()>& done, Clock::time_point deadline);

    // A job for the worker whose own jobs these are has run on a thread outside the pool
    // (the I/O thread): that worker, if waiting in run_own_until, looks again. Any thread.
    static void ran_elsewhere(OwnJobs& owner);

    // The calling worker's id, never 0; 0 on any thread that is not this pool's.
    uint64_t worker_id() const;

    // How many top-lane jobs may block at once: max_workers until a start fails, then as
    // many workers as the pool had then, until a start succeeds again.
    size_t capacity() const;

    // True when no job is queued and at most busy_allowed workers are running one.
    bool quiet(size_t busy_allowed) const;

    // True on one of this pool's workers.
    bool on_worker() const;

    // Runs what is queued, then waits until every worker has ended. When called on a
    // worker (from inside a job), that worker ends once its job returns.
    void shutdown();

  private:
    struct State;
    struct Start;
    static bool grow(State& state, std::unique_lock<std::mutex>& lock);
    static void retry_starts(State& state, std::unique_lock<std::mutex>& lock);
    static bool start_worker(State& state, bool reserve);
    static void* worker_main(void* start);
    static void work(State& state);
    static bool spin_for_job(State& state, std::unique_lock<std::mutex>& lock);
    static void serve_reserve(State& state);

    std::shared_ptr<State> state_;
};

}  // namespace quarnmq::detail
