// Threads that block every signal: the library's and the console writers' threads leave
// signals to the application's own threads (the server's main thread takes SIGINT and
// SIGTERM). The new thread inherits the mask in force while it is made, so the caller's
// mask is blocked for that moment only and then restored.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace quarn {

template <typename F>
std::thread signal_blocked_thread(F&& body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread{std::forward<F>(body)};
}

}  // namespace quarn
