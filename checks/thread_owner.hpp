// Thread rules that are checked, not only written down. The default build type
// (RelWithDebInfo) and Release define NDEBUG, so assert() would vanish there;
// QUARN_CHECK_THREAD stays in every build. On the hot path it costs
// one relaxed load and one compare; a broken rule stops the process with a message that
// names the rule, the place and both threads.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarn {

// The thread that an object's rule names: the thread that made the object, until a thread
// that runs the object claims it.
class ThreadOwner {
  public:
    ThreadOwner() { claim(); }

    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // The calling thread owns the object from now on.
    void claim() {
        tid_.store(gettid(), std::memory_order_relaxed);
        thread_.store(pthread_self(), std::memory_order_relaxed);
    }

    bool is_current() const {
        return pthread_equal(thread_.load(std::memory_order_relaxed), pthread_self()) != 0;
    }

    // The owner's kernel thread id, as ps, top and debuggers show it.
    pid_t owner_tid() const { return tid_.load(std::memory_order_relaxed); }

  private:
    std::atomic<pthread_t> thread_;
    std::atomic<pid_t> tid_;
};

// Writes straight to standard error, past the console writers: the process stops next,
// and a queued line could be lost with it.
[[noreturn, gnu::cold]] inline void thread_rule_broken(const char* rule, const ThreadOwner& owner,
                                                       const char* function, const char* file,
                                                       int line) {
    std::fprintf(stderr,
                 "thread rule broken: %s\n  in %s (%s:%d)\n  called on thread %d, owner is "
                 "thread %d\n",
                 rule, function, file, line, static_cast<int>(gettid()),
                 static_cast<int>(owner.owner_tid()));
    std::fflush(stderr);
    std::abort();
}

}  // namespace quarn

// Stops the process unless the calling thread owns owner (a ThreadOwner); rule says in
// words what the caller has broken.
#define QUARN_CHECK_THREAD(owner, rule)                                                        \
    do {                                                                                       \
        if (!(owner).is_current())                                                             \
            ::quarn::thread_rule_broken(rule, owner, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
    } while (false)
