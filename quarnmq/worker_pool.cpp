#include "quarnmq/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quarnmq::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer instrumentation makes stack frames several times larger.
constexpr size_t worker_stack_size = 1024 * 1024;
#else
constexpr size_t worker_stack_size = 256 * 1024;
#endif

}  // namespace

// An idle worker, waiting on its own condition for a job handed to it directly. Idle
// workers form a stack: the one that went idle last (its stack and cache still warm)
// takes the next job, and those at the bottom stay asleep until their idle time-out.
struct IdleWorker {
    std::condition_variable woken;
    std::optional<Job> job;
};

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable changed;                // a worker ended
    std::deque<Job> queue;                          // jobs for which no worker was idle
    std::vector<std::shared_ptr<IdleWorker>> idle;  // most recently idle last
    size_t workers = 0;                             // started and not yet ended
    size_t busy = 0;                                // running a job, or handed one
    bool stopping = false;
};

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const void* current_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool() : state{std::make_shared<State>()} {}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::post(Job job) {
    std::unique_lock lock{state->mutex};
    if (!state->idle.empty()) {
        // The share keeps the worker's record alive for the notification, which comes
        // after the lock is free so that the worker does not wake up only to wait for it.
        std::shared_ptr<IdleWorker> worker = std::move(state->idle.back());
        state->idle.pop_back();
        worker->job.emplace(std::move(job));
        ++state->busy;
        lock.unlock();
        worker->woken.notify_one();
        return;
    }
    // Every busy worker may be blocked: a job with no idle worker gets a new one.
    state->queue.push_back(std::move(job));
    if (state->workers >= max_workers) return;  // it waits for a worker to free up
    ++state->workers;
    lock.unlock();
    if (!start_worker()) {
        // The job waits for a worker to free up.
        lock.lock();
        --state->workers;
        state->changed.notify_all();
    }
}

// The new thread owns one share of the state for as long as it runs, so it may outlive
// the pool. Workers are detached: one that ends when idle leaves nothing behind to join,
// even when the process ends with _exit. Threads inherit the creator's signal mask: the
// library's threads block all signals.
bool WorkerPool::start_worker() {
    auto share = std::make_unique<std::shared_ptr<State>>(state);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, worker_main, share.get()) == 0;
    pthread_attr_destroy(&attr);
    if (started) share.release();
    return started;
}

bool WorkerPool::quiet(size_t busy_allowed) const {
    std::lock_guard lock{state->mutex};
    return state->queue.empty() && state->busy <= busy_allowed;
}

bool WorkerPool::on_worker() const {
    return current_pool == state.get();
}

void WorkerPool::shutdown() {
    std::unique_lock lock{state->mutex};
    state->stopping = true;
    for (auto& worker : state->idle) worker->woken.notify_one();
    const bool self = on_worker();
    state->changed.wait(lock, [&] { return state->workers == (self ? 1u : 0u); });
}

void* WorkerPool::worker_main(void* share) {
    std::shared_ptr<State> state = std::move(
        *std::unique_ptr<std::shared_ptr<State>>{static_cast<std::shared_ptr<State>*>(share)});
    current_pool = state.get();
    work(*state);
    return nullptr;
}

void WorkerPool::work(State& state) {
    const auto self = std::make_shared<IdleWorker>();
    std::unique_lock lock{state.mutex};
    for (;;) {
        std::optional<Job> job;
        if (!state.queue.empty()) {
            job.emplace(std::move(state.queue.front()));
            state.queue.pop_front();
            ++state.busy;
        } else if (!state.stopping) {
            state.idle.push_back(self);
            self->woken.wait_for(lock, idle_timeout,
                                 [&] { return self->job.has_value() || state.stopping; });
            if (self->job) {
                job = std::move(self->job);  // post() has counted it busy
                self->job.reset();
            } else {
                state.idle.erase(std::find(state.idle.begin(), state.idle.end(), self));
                // Stopping: what is queued still runs. Idle too long: all but the spare
                // workers end.
                if (!state.stopping && state.workers > spare_workers) break;
                continue;
            }
        } else {
            break;
        }
        lock.unlock();
        (*job)();
        // Whatever the job owns is released here, outside the lock; a job that ends the
        // pool's owner gets as far as this and no further.
        job.reset();
        lock.lock();
        --state.busy;
    }
    // After this the thread touches only its own share of the state and its thread-local
    // control socket, which closes safely whether or not the library has gone.
    --state.workers;
    state.changed.notify_all();
}

}  // namespace quarnmq::detail
