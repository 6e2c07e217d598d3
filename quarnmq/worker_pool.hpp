// The elastic pool of threads that run callbacks. A callback may block until another job
// has run (a reply handler waiting for the reply to its own nested request), so a job never
// waits for a busy worker: when no idle worker can take it a new one starts, up to
// max_workers. Workers beyond spare_workers end after idle_timeout without work.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "quarnmq/job.hpp"

namespace quarnmq::detail {

class WorkerPool {
  public:
    static constexpr size_t max_workers = 4096;
    static constexpr size_t spare_workers = 2;
    static constexpr std::chrono::seconds idle_timeout{5};

    WorkerPool();
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job to run on a worker. Any thread.
    void post(Job job);

    // True when no job is queued and at most busy_allowed workers are running one.
    bool quiet(size_t busy_allowed) const;

    // True on one of this pool's workers.
    bool on_worker() const;

    // Runs what is queued, then waits until every worker has ended. When called on a
    // worker (from inside a job), that worker ends once its job returns.
    void shutdown();

  private:
    struct State;
    bool start_worker();
    static void* worker_main(void* state);
    static void work(State& state);

    std::shared_ptr<State> state;
};

}  // namespace quarnmq::detail
