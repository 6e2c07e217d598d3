#include "quarnmq/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quarnmq::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer instrumentation makes stack frames several times larger.
constexpr size_t worker_stack_size = 1024 * 1024;
#else
constexpr size_t worker_stack_size = 256 * 1024;
#endif

}  // namespace

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable work;     // a job was queued, or the pool stops
    std::condition_variable changed;  // a worker ended
    std::deque<Job> queue;
    size_t workers = 0;  // started and not yet ended
    size_t waiting = 0;  // idle, waiting for work
    size_t busy = 0;     // running a job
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
    std::lock_guard lock{state->mutex};
    state->queue.push_back(std::move(job));
    // Every queued job needs a worker of its own: the busy ones may be blocked.
    if (state->queue.size() > state->waiting && state->workers < max_workers) {
        // The new thread owns one share of the state for as long as it runs, so it may
        // outlive the pool. Workers are detached: one that ends when idle leaves nothing
        // behind to join, even when the process ends with _exit. Threads inherit the
        // creator's signal mask: the library's threads block all signals.
        auto share = std::make_unique<std::shared_ptr<State>>(state);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, worker_stack_size);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, share.get()) == 0) {
            share.release();
            ++state->workers;
        }
        pthread_attr_destroy(&attr);
        // When no thread can be started the job waits for a worker to free up.
    }
    state->work.notify_one();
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
    state->work.notify_all();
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
    std::unique_lock lock{state.mutex};
    for (;;) {
        if (!state.queue.empty()) {
            Job job = std::move(state.queue.front());
            state.queue.pop_front();
            ++state.busy;
            lock.unlock();
            job();
            // Whatever the job owns is released here, outside the lock; a job that ends
            // the pool's owner gets as far as this and no further.
            job = Job{};
            lock.lock();
            --state.busy;
            continue;
        }
        if (state.stopping) break;
        ++state.waiting;
        const bool timed_out = state.work.wait_for(lock, idle_timeout) == std::cv_status::timeout;
        --state.waiting;
        if (timed_out && state.queue.empty() && state.workers > spare_workers) break;
    }
    // After this the thread touches only its own share of the state and its thread-local
    // control socket, which closes safely whether or not the library has gone.
    --state.workers;
    state.changed.notify_all();
}

}  // namespace quarnmq::detail
