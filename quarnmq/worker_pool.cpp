#include "quarnmq/detail/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "checks/signal_blocked_thread.hpp"
#include "quarnmq/detail/spin.hpp"

namespace quarnmq::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer instrumentation makes stack frames several times larger.
constexpr size_t worker_stack_size = 1024 * 1024;
#else
constexpr size_t worker_stack_size = 256 * 1024;
#endif

// A worker that has finished a job looks for the next one for a while before it sleeps,
// and at most max_spinning do so at once: under load the next job finds one of them awake.
// Whether follows how soon jobs have been posted, and how long how soon spins find them
// (AdaptiveSpin): at low rates and at idle no worker spins.
constexpr auto longest_spin = std::chrono::microseconds{50};
constexpr auto shortest_spin = std::chrono::microseconds{4};
constexpr size_t max_spinning = 1;
// How many jobs may be held for one running worker: a reply's callback takes a few
// microseconds, so within the longest hold a worker gets through several.
constexpr size_t held_per_worker = 4;

}  // namespace

// An idle worker, waiting on its own condition for a job handed to it directly. Idle
// workers form a stack: the one that went idle last (its stack and cache still warm)
// takes the next job, and those at the bottom stay asleep until their idle time-out.
struct IdleWorker {
    std::condition_variable woken;
    std::optional<Job> job;
};

// With a lock of its own, so that a worker waiting for its replies and the thread that
// hands one over meet without the pool's lock, which every other job takes.
struct OwnJobs {
    // A job for the worker has run on another: the worker, if waiting, looks again.
    void ran_elsewhere() {
        std::unique_lock lock{mutex};
        if (!waiting) return;
        lock.unlock();
        arrived.notify_one();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Job> jobs;  // only while waiting
    bool waiting = false;  // the worker is inside run_own_until
};

struct WorkerPool::State : std::enable_shared_from_this<State> {
    explicit State(ThreadStarter starter) : start_thread{std::move(starter)} {}

    const ThreadStarter start_thread;
    std::mutex mutex;
    std::condition_variable changed;                // a worker ended
    std::deque<Job> queue;                          // top-lane jobs no worker was idle for
    std::deque<Job> nested;                         // nested-lane jobs no worker was idle for
    std::vector<std::shared_ptr<IdleWorker>> idle;  // most recently idle last; not the reserve
    std::shared_ptr<IdleWorker> reserve;            // the reserve's record
    // Every running worker's own jobs, by id, under a lock of their own: the I/O thread
    // looks one up for each request a worker sends.
    mutable std::mutex own_jobs_mutex;
    std::unordered_map<uint64_t, std::shared_ptr<OwnJobs>> own_jobs;
    uint64_t next_worker_id = 1;  // under own_jobs_mutex
    bool reserve_idle = false;
    size_t workers = 0;     // started and not yet ended, the reserve included
    size_t general = 0;     // of those, the ones that serve both lanes
    size_t busy = 0;        // running a job, or handed one
    uint64_t refusals = 0;  // starts the system refused so far
    // Jobs queued whose worker the system refused to start and that no start has made up
    // for yet: the reserve retries until each has its worker.
    size_t unstarted = 0;
    size_t spinning = 0;  // general workers looking for a job without sleeping
    // Below max_workers (and while jobs are unstarted) the reserve retries starts. Written
    // under the mutex, read without it: admission asks for it once a query.
    std::atomic<size_t> capacity{max_workers};
    AdaptiveSpin spin{shortest_spin, longest_spin};  // arrivals: the gaps between posts
    Clock::time_point last_post{};
    bool stopping = false;
    // The jobs in both queues, written under the mutex, for spinning workers to watch
    // without it.
    std::atomic<size_t> queued{0};
    // When the oldest held job must go to a parked worker (nanoseconds of Clock; the
    // maximum while none is held). Written under the mutex, read without it.
    std::atomic<Clock::rep> held_until{no_hold};
    // Workers inside run_own_until, which run nothing held meanwhile.
    std::atomic<size_t> waiting_own{0};
    std::atomic<bool> holding{false};  // see hold_jobs

    static constexpr Clock::rep no_hold = Clock::duration::max().count();

    void recount() {
        const size_t jobs = queue.size() + nested.size();
        queued.store(jobs, std::memory_order_relaxed);
        if (jobs == 0) held_until.store(no_hold, std::memory_order_relaxed);
    }
};

// What a new thread starts with: its share of the state, which it owns for as long as it
// runs, so that it may outlive the pool.
struct WorkerPool::Start {
    std::shared_ptr<State> state;
    bool reserve;
};

namespace {

// The pool whose worker the calling thread is, if any, and the worker's id and own jobs.
thread_local const void* current_pool = nullptr;
thread_local uint64_t current_worker_id = 0;
thread_local std::shared_ptr<OwnJobs> current_own_jobs;

// Hands job to an idle worker: the share keeps the worker's record alive for the
// notification, which comes after the lock is free so that the worker does not wake up
// only to wait for it.
void hand_over(std::shared_ptr<IdleWorker> worker, Job& job, size_t& busy,
               std::unique_lock<std::mutex>& lock) {
    worker->job.emplace(std::move(job));
    ++busy;
    lock.unlock();
    worker->woken.notify_one();
}

}  // namespace

bool WorkerPool::start_detached(void* (*entry)(void*), void* argument) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, entry, argument) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

WorkerPool::WorkerPool(ThreadStarter starter)
    : state_{std::make_shared<State>(std::move(starter))} {
    state_->reserve = std::make_shared<IdleWorker>();
    state_->workers = 1;
    if (!start_worker(*state_, true))
        throw std::system_error{EAGAIN, std::generic_category(), "quarnmq: no reserve worker"};
}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::post(Job job, Lane lane, std::shared_ptr<OwnJobs> owner) {
    if (owner) {
        std::unique_lock own_lock{owner->mutex};
        if (owner->waiting) {
            owner->jobs.push_back(std::move(job));
            own_lock.unlock();
            owner->arrived.notify_one();  // the share held here keeps the record alive
            return;
        }
        own_lock.unlock();
        // The owner may be about to wait for this job, or be waiting for it already: it
        // looks again once the job has run elsewhere.
        job = Job{[owner = std::move(owner), job = std::move(job)]() mutable {
            job();
            job = Job{};
            owner->ran_elsewhere();
        }};
    }
    std::unique_lock lock{state_->mutex};
    const auto now = Clock::now();
    state_->spin.arrived(now - state_->last_post);
    state_->last_post = now;
    if (state_->queue.size() + state_->nested.size() < state_->spinning) {
        // Each spinning worker takes one queued job, nested ones first: this one needs no
        // wake-up.
        (lane == Lane::nested ? state_->nested : state_->queue).push_back(std::move(job));
        state_->recount();
        return;
    }
    if (state_->holding.load(std::memory_order_relaxed)) {
        // A few held jobs for each worker that is running one and will look at the queues
        // when it is done. None while any worker waits for its own replies: the jobs are
        // then of the kind that waits, and a running one may be about to.
        const bool waits = state_->waiting_own.load(std::memory_order_relaxed) > 0;
        const size_t running = waits ? 0 : state_->busy;
        if (state_->queue.size() + state_->nested.size() <
            state_->spinning + running * held_per_worker) {
            (lane == Lane::nested ? state_->nested : state_->queue).push_back(std::move(job));
            state_->recount();
            if (state_->held_until.load(std::memory_order_relaxed) == State::no_hold)
                state_->held_until.store((Clock::now() + longest_hold).time_since_epoch().count(),
                                         std::memory_order_relaxed);
            return;
        }
    }
    if (lane == Lane::nested && state_->reserve_idle) {
        state_->reserve_idle = false;
        return hand_over(state_->reserve, job, state_->busy, lock);
    }
    if (!state_->idle.empty()) {
        std::shared_ptr<IdleWorker> worker = std::move(state_->idle.back());
        state_->idle.pop_back();
        return hand_over(std::move(worker), job, state_->busy, lock);
    }
    // Every busy worker may be blocked: a job with no idle worker gets a new one.
    (lane == Lane::nested ? state_->nested : state_->queue).push_back(std::move(job));
    state_->recount();
    grow(*state_, lock);
}

void WorkerPool::hold_jobs() {
    if (spinning_pays()) state_->holding.store(true, std::memory_order_relaxed);
}

void WorkerPool::dispatch_held(Clock::time_point now) {
    State& state = *state_;
    const auto due = [&] {
        const Clock::rep until = state.held_until.load(std::memory_order_relaxed);
        return until != State::no_hold && now.time_since_epoch().count() >= until;
    };
    if (!due()) return;
    std::unique_lock lock{state.mutex};
    if (!due()) return;
    state.held_until.store(State::no_hold, std::memory_order_relaxed);
    // Every queued job that no spinning worker takes goes to a parked worker, nested ones
    // first, or to a worker started for it.
    for (size_t started = 0;;) {
        const size_t queued = state.queue.size() + state.nested.size();
        if (queued <= state.spinning + started) return;
        const bool nested = !state.nested.empty();
        std::deque<Job>& from = nested ? state.nested : state.queue;
        std::shared_ptr<IdleWorker> worker;
        if (nested && state.reserve_idle) {
            state.reserve_idle = false;
            worker = state.reserve;
        } else if (!state.idle.empty()) {
            worker = std::move(state.idle.back());
            state.idle.pop_back();
        } else {
            grow(state, lock);
            ++started;
            continue;
        }
        Job job = std::move(from.front());
        from.pop_front();
        state.recount();
        hand_over(std::move(worker), job, state.busy, lock);
        lock.lock();
    }
}

// Starts one more worker for the jobs queued, unless the bound is reached; true when it
// did. A failure leaves one more job waiting for a worker, and the reserve retries.
bool WorkerPool::grow(State& state, std::unique_lock<std::mutex>& lock) {
    if (state.general >= max_workers) return false;
    ++state.workers;
    ++state.general;
    const uint64_t refusals_before = state.refusals;
    lock.unlock();
    const bool started = start_worker(state, false);
    lock.lock();
    if (started) {
        // Whatever held threads back has let go, unless a start refused meanwhile says
        // otherwise.
        if (state.refusals == refusals_before)
            state.capacity.store(max_workers, std::memory_order_relaxed);
        return true;
    }
    --state.workers;
    --state.general;
    ++state.refusals;
    ++state.unstarted;
    state.capacity.store(state.general, std::memory_order_relaxed);
    state.changed.notify_all();
    state.reserve->woken.notify_one();
    return false;
}

// After refused starts: a worker for each job still left waiting for one (the capacity
// comes back with the first, and the others would wait behind it in vain), or else one
// start to learn whether threads can be had again; until the system refuses once more.
void WorkerPool::retry_starts(State& state, std::unique_lock<std::mutex>& lock) {
    // Workers that have freed up since took some of them.
    state.unstarted = std::min(state.unstarted, state.queue.size() + state.nested.size());
    do {
        if (state.unstarted > 0) --state.unstarted;  // a refusal counts it again
        if (!grow(state, lock)) return;
    } while (state.unstarted > 0 && !state.stopping);
}

// Workers are detached: one that ends when idle leaves nothing behind to join, even when
// the process ends with _exit. Threads inherit the creator's signal mask, and workers are
// started from any thread (the application's for the reserve, the reserve's for a retry):
// the library's threads block all signals whoever starts them.
bool WorkerPool::start_worker(State& state, bool reserve) {
    try {
        auto start = std::make_unique<Start>(Start{state.shared_from_this(), reserve});
        const quarn::AllSignalsBlocked blocked;
        if (!state.start_thread(worker_main, start.get())) return false;
        start.release();  // the thread's now
        return true;
    } catch (const std::exception&) {
        return false;  // no memory for the thread's start: as good as refused
    }
}

size_t WorkerPool::capacity() const {
    return state_->capacity.load(std::memory_order_relaxed);
}

bool WorkerPool::quiet(size_t busy_allowed) const {
    std::lock_guard lock{state_->mutex};
    return state_->queue.empty() && state_->nested.empty() && state_->busy <= busy_allowed;
}

bool WorkerPool::on_worker() const {
    return current_pool == state_.get();
}

uint64_t WorkerPool::worker_id() const {
    return on_worker() ? current_worker_id : 0;
}

std::shared_ptr<OwnJobs> WorkerPool::own_jobs(uint64_t worker) const {
    if (worker == 0) return nullptr;
    std::lock_guard lock{state_->own_jobs_mutex};
    const auto found = state_->own_jobs.find(worker);
    return found == state_->own_jobs.end() ? nullptr : found->second;
}

bool WorkerPool::run_own_until(const std::function<bool()>& done, Clock::time_point deadline) {
    if (!on_worker()) throw std::logic_error{"quarnmq: run_own_until off the pool's workers"};
    OwnJobs& own = *current_own_jobs;
    std::unique_lock lock{own.mutex};
    // A job for this worker that waits in turn serves the same jobs; the outer wait goes
    // on afterwards.
    const bool outermost = !std::exchange(own.waiting, true);
    if (outermost) {
        state_->waiting_own.fetch_add(1, std::memory_order_relaxed);
        // Jobs held for this worker while it ran would wait out their time: they go now.
        if (state_->queued.load(std::memory_order_relaxed) > 0) {
            lock.unlock();
            dispatch_held(Clock::time_point::max());
            lock.lock();
        }
    }
    for (;;) {
        if (!own.jobs.empty()) {
            Job job = std::move(own.jobs.front());
            own.jobs.pop_front();
            lock.unlock();
            job();
            job = Job{};  // freed outside the lock
            lock.lock();
            continue;
        }
        if (done() || Clock::now() >= deadline) break;
        own.arrived.wait_until(lock, deadline);
    }
    if (outermost) {
        own.waiting = false;
        state_->waiting_own.fetch_sub(1, std::memory_order_relaxed);
    }
    return done();
}

void WorkerPool::ran_elsewhere(OwnJobs& owner) {
    owner.ran_elsewhere();
}

void WorkerPool::shutdown() {
    std::unique_lock lock{state_->mutex};
    state_->stopping = true;
    for (auto& worker : state_->idle) worker->woken.notify_one();
    state_->reserve->woken.notify_one();
    const bool self = on_worker();
    state_->changed.wait(lock, [&] { return state_->workers == (self ? 1u : 0u); });
}

void* WorkerPool::worker_main(void* argument) {
    const std::unique_ptr<Start> start{static_cast<Start*>(argument)};
    pthread_setname_np(pthread_self(), "quarnmq-wrk");  // as top and perf show it
    std::shared_ptr<State> state = std::move(start->state);
    current_pool = state.get();
    current_own_jobs = std::make_shared<OwnJobs>();
    {
        std::lock_guard lock{state->own_jobs_mutex};
        current_worker_id = state->next_worker_id++;
        state->own_jobs.emplace(current_worker_id, current_own_jobs);
    }
    if (start->reserve)
        serve_reserve(*state);
    else
        work(*state);
    std::lock_guard lock{state->own_jobs_mutex};
    state->own_jobs.erase(current_worker_id);
    return nullptr;
}

// Serves the nested lane only, so that the replies blocked jobs wait for always find a
// thread; after a start has failed, retries every retry_interval until every job left
// waiting has its worker and a start has succeeded.
void WorkerPool::serve_reserve(State& state) {
    IdleWorker& self = *state.reserve;
    const auto short_of_threads = [&state] {
        return state.capacity < max_workers || state.unstarted > 0;
    };
    std::unique_lock lock{state.mutex};
    for (;;) {
        std::optional<Job> job;
        if (!state.nested.empty()) {
            job.emplace(std::move(state.nested.front()));
            state.nested.pop_front();
            state.recount();
            ++state.busy;
        } else if (state.stopping) {
            break;
        } else {
            state.reserve_idle = true;
            const auto woken = [&] { return self.job.has_value() || state.stopping; };
            const bool retry = short_of_threads();
            if (retry)
                self.woken.wait_for(lock, retry_interval, woken);
            else
                self.woken.wait(lock, [&] { return woken() || short_of_threads(); });
            state.reserve_idle = false;
            if (!self.job) {
                // A worker started now takes what waits, or idles until its time-out.
                if (retry && !state.stopping && short_of_threads()) retry_starts(state, lock);
                continue;
            }
            job = std::move(self.job);  // post() has counted it busy
            self.job.reset();
        }
        lock.unlock();
        (*job)();
        job.reset();
        lock.lock();
        --state.busy;
    }
    --state.workers;
    state.changed.notify_all();
}

// Called with the lock held and both queues empty; returns with the lock held, true when a
// job has been queued meanwhile. Spins only when fewer than max_spinning workers do.
bool WorkerPool::spin_for_job(State& state, std::unique_lock<std::mutex>& lock) {
    const auto spin = state.spin.length();
    if (!spinning_pays() || spin == AdaptiveSpin::duration::zero() ||
        state.spinning >= max_spinning)
        return false;
    ++state.spinning;
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned turn = 1; state.queued.load(std::memory_order_relaxed) == 0; ++turn) {
        // The clock is read now and then only: reading it costs more than a look at the queue.
        if (turn % 16 == 0 && std::chrono::steady_clock::now() - start >= spin) break;
        cpu_relax();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    lock.lock();
    --state.spinning;
    const bool found = !state.queue.empty() || !state.nested.empty();
    if (found)
        state.spin.found_after(waited);
    else
        state.spin.found_nothing();
    return found;
}

void WorkerPool::work(State& state) {
    const auto self = std::make_shared<IdleWorker>();
    std::unique_lock lock{state.mutex};
    for (;;) {
        std::optional<Job> job;
        std::deque<Job>& waiting = state.nested.empty() ? state.queue : state.nested;
        if (!waiting.empty()) {
            job.emplace(std::move(waiting.front()));
            waiting.pop_front();
            state.recount();
            ++state.busy;
        } else if (!state.stopping && spin_for_job(state, lock)) {
            continue;  // a job came: the top of the loop takes it
        } else if (!state.stopping) {
            state.idle.push_back(self);
            const auto woken = [&] { return self->job.has_value() || state.stopping; };
            // The spare workers wait without a time-out: at idle no thread wakes up.
            if (state.general > spare_workers)
                self->woken.wait_for(lock, idle_timeout, woken);
            else
                self->woken.wait(lock, woken);
            if (self->job) {
                job = std::move(self->job);  // post() has counted it busy
                self->job.reset();
            } else {
                state.idle.erase(std::find(state.idle.begin(), state.idle.end(), self));
                // Stopping: what is queued still runs. Idle too long: all but the spare
                // workers end.
                if (!state.stopping && state.general > spare_workers) break;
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
    --state.general;
    --state.workers;
    state.changed.notify_all();
}

}  // namespace quarnmq::detail
