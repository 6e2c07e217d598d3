#include "uvlite/handover.hpp"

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
    {
        std::lock_guard<std::mutex> lock{self->mutex};
        self->running.swap(self->queued);
    }
    for (auto& task : self->running) task();
    self->running.clear();
}

}  // namespace uvlite
