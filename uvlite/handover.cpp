#include "uvlite/handover.hpp"

#include <stdexcept>
#include <string>

namespace uvlite {

Handover::List::~List() {
    while (head) head = std::move(head->next);
}

void Handover::List::push(std::unique_ptr<Task> task) {
    Task* last = task.get();
    if (tail)
        tail->next = std::move(task);
    else
        head = std::move(task);
    tail = last;
}

std::unique_ptr<Task> Handover::List::pop() {
    std::unique_ptr<Task> first = std::move(head);
    head = std::move(first->next);
    if (!head) tail = nullptr;
    return first;
}

Handover::Handover(uv_loop_t* loop) {
    if (int rc = uv_async_init(loop, &async, on_wakeup); rc != 0)
        throw std::runtime_error{std::string{"uv_async_init: "} + uv_strerror(rc)};
    async.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&async));
}

void Handover::post(std::unique_ptr<Task> task) noexcept {
    {
        std::lock_guard<std::mutex> lock{mutex};
        queued.push(std::move(task));
    }
    uv_async_send(&async);
}

void Handover::close() {
    uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
}

void Handover::on_wakeup(uv_async_t* async) {
    auto* self = static_cast<Handover*>(async->data);
    if (self->running.empty()) {
        std::lock_guard<std::mutex> lock{self->mutex};
        std::swap(self->running, self->queued);
    }
    for (size_t ran = 0; ran < batch_limit && !self->running.empty(); ++ran) {
        std::unique_ptr<Task> task = self->running.pop();
        // The guard of this boundary: nothing unwinds into libuv.
        try {
            task->body();
        } catch (...) {
        }
    }
    // The rest in a later turn, after the loop has polled for I/O. Tasks posted while
    // this wake-up was still due (their wake-ups folded into it) are among the rest.
    bool more = !self->running.empty();
    if (!more) {
        std::lock_guard<std::mutex> lock{self->mutex};
        more = !self->queued.empty();
    }
    if (more) uv_async_send(&self->async);
}

}  // namespace uvlite
