// A preload library for the tests: counts the live threads of the process and refuses
// pthread_create with EAGAIN once QUARN_THREAD_LIMIT of them run, as a task limit would
// (a systemd TasksMax, a container's pids.max). Without the variable it refuses nothing.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

std::atomic<int> live{1};  // the main thread

int limit() {
    static const int threads = [] {
        const char* text = std::getenv("QUARN_THREAD_LIMIT");
        return text != nullptr ? std::atoi(text) : 0;
    }();
    return threads;
}

struct Start {
    void* (*entry)(void*);
    void* argument;
};

// Counts the thread out however it ends: by returning, or by pthread_exit's unwinding.
struct Leaving {
    ~Leaving() { live.fetch_sub(1); }
};

void* counted(void* start) {
    const Start begin = *std::unique_ptr<Start>{static_cast<Start*>(start)};
    Leaving leaving;
    return begin.entry(begin.argument);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*entry)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (live.fetch_add(1) >= limit() && limit() > 0) {
        live.fetch_sub(1);
        return EAGAIN;
    }
    auto* start = new (std::nothrow) Start{entry, argument};
    const int rc = start != nullptr ? real(thread, attributes, counted, start) : EAGAIN;
    if (rc != 0) {
        delete start;
        live.fetch_sub(1);
    }
    return rc;
}
