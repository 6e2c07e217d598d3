#include "uvlite/handover.hpp"

#include <stdexcept>
#include <string>

namespace uvlite {

Handover::List::~List() {
    while (head) head = std::move(head->next_);
}

void Handover::List::push(std::unique_ptr<Task> task) {
    Task* last = task.get();
    if (tail)
        tail->next_ = std::move(task);
    else
        head = std::move(task);
    tail = last;
}

std::unique_ptr<Task> Handover::List::pop() {
    std::unique_ptr<Task> first = std::move(head);
    head = std::move(first->next_);
    if (!head) tail = nullptr;
    return first;
}

Handover::Handover(uv_loop_t* loop, FaultReport& faults) : faults_{faults} {
    if (int rc = uv_async_init(loop, &async_, async_callback); rc != 0)
        throw std::runtime_error{std::string{"uv_async_init: "} + uv_strerror(rc)};
    async_.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&async_));
}

void Handover::post(std::unique_ptr<Task> task) noexcept {
    {
        std::lock_guard<std::mutex> lock{mutex_};
        queued_.push(std::move(task));
    }
    uv_async_send(&async_);
}

void Handover::close() {
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
}

void Handover::async_callback(uv_async_t* async) {
    auto* self = static_cast<Handover*>(async->data);
    if (self->running_.empty()) {
        std::lock_guard<std::mutex> lock{self->mutex_};
        std::swap(self->running_, self->queued_);
    }
    for (size_t ran = 0; ran < batch_limit && !self->running_.empty(); ++ran) {
        std::unique_ptr<Task> task = self->running_.pop();
        // The guard of this boundary: nothing unwinds into libuv.
        try {
            task->run();
        } catch (...) {
            self->faults_.report_current("a posted task threw");
        }
    }
    // The rest in a later turn, after the loop has polled for I/O. Tasks posted while
    // this wake-up was still due (their wake-ups folded into it) are among the rest.
    bool more = !self->running_.empty();
    if (!more) {
        std::lock_guard<std::mutex> lock{self->mutex_};
        more = !self->queued_.empty();
    }
    if (more) uv_async_send(&self->async_);
}

}  // namespace uvlite
