#include "uvlite/timer.hpp"

namespace uvlite {

std::shared_ptr<Timer> Timer::create(std::shared_ptr<Loop> loop) {
    return make(std::move(loop), "uv_timer_init", uv_timer_init);
}

void Timer::start(std::chrono::milliseconds timeout, std::chrono::milliseconds repeat) {
    uv_timer_start(&raw, on_fired, static_cast<uint64_t>(timeout.count()),
                   static_cast<uint64_t>(repeat.count()));
}

void Timer::on_fired(uv_timer_t* timer) {
    Timer& self = from(timer);
    self.guarded([&] {
        if (self.timeout_handler) self.timeout_handler(self);
    });
}

}  // namespace uvlite
