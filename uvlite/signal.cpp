/*
 * Carries a signal from libuv's callback to the handler; a handler that throws closes the watcher.
 */
#include "uvlite/signal.hpp"

namespace uvlite {

std::shared_ptr<Signal> Signal::create(std::shared_ptr<Loop> loop) {
    return make(std::move(loop), "uv_signal_init", uv_signal_init);
}

int Signal::start(int signum) {
    UVLITE_ON_LOOP_THREAD(*loop());
    return uv_signal_start(&raw_, signal_callback, signum);
}

void Signal::signal_callback(uv_signal_t* signal, int signum) {
    Signal& self = from(signal);
    self.guarded([&] {
        // With no handler set, a watched signal is swallowed without its default action.
        if (self.handler_) self.handler_(self, signum);
    });
}

}  // namespace uvlite
