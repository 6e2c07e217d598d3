#include "uvlite/handover.hpp"

#include <algorithm>
#include <stdexcept>

namespace uvlite {

Handover::Handover(uv_loop_t* loop) {
    if (int rc = uv_async_init(loop, &async, on_wakeup); rc != 0)
        throw std::runtime_error{std::string{"uv_async_init: "} + uv_strerror(rc)};
    async.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&async));
}

void Handover::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock{mutex};
        queued.push_back(std::move(task));
    }
    uv_async_send(&async);
}

void Handover::close() {
    uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
}

void Handover::on_wakeup(uv_async_t* async) {
    auto* self = static_cast<Handover*>(async->data);
    if (self->next == self->running.size()) {
        self->running.clear();
        self->next = 0;
        std::lock_guard<std::mutex> lock{self->mutex};
        self->running.swap(self->queued);
    }
    const size_t end = std::min(self->running.size(), self->next + batch_limit);
    while (self->next < end) {
        std::function<void()> task = std::move(self->running[self->next++]);
        task();
    }
    // The rest in a later turn, after the loop has polled for I/O. Tasks posted while
    // this wake-up was still due (their wake-ups folded into it) are among the rest.
    bool more = self->next < self->running.size();
    if (!more) {
        std::lock_guard<std::mutex> lock{self->mutex};
        more = !self->queued.empty();
    }
    if (more) uv_async_send(&self->async);
}

}  // namespace uvlite
