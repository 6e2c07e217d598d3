// The one delivery that every query ends in. It is made at intake, on the loop thread,
// so that handing the answer over later needs no memory: whatever fails while the answer
// is composed on a library thread, the query still ends on the loop thread exactly once,
// with its answer or, when none could be had, with an empty one.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "uvlite/loop.hpp"
#include "whois/whois_text.hpp"

class AnswerDelivery {
  public:
    // On loop's thread (checked). on_loop(answer) runs on the loop thread, once. The task
    // that will carry the answer, on_loop inside it, is made here in one allocation.
    template <typename OnLoop>
    AnswerDelivery(std::shared_ptr<uvlite::Loop> loop, OnLoop on_loop) : loop_{std::move(loop)} {
        UVLITE_ON_LOOP_THREAD(*loop_);
        auto task = std::make_unique<Handing<OnLoop>>(std::move(on_loop));
        answer_ = &task->answer;
        task_ = std::move(task);
    }
    // Any thread. Delivers an empty answer when Deliver never ran (the handler gave up on
    // the way).
    ~AnswerDelivery();

    AnswerDelivery(const AnswerDelivery&) = delete;
    AnswerDelivery& operator=(const AnswerDelivery&) = delete;

    // Any thread, callers racing included: the first call counts, the others do nothing.
    void Deliver(ComposedAnswer answer) noexcept;

  private:
    template <typename OnLoop>
    struct Handing final : uvlite::Task {
        explicit Handing(OnLoop f) : on_loop{std::move(f)} {}
        void run() override { on_loop(std::move(answer)); }

        OnLoop on_loop;
        ComposedAnswer answer;  // set by the first Deliver, before the task is posted
    };

    std::shared_ptr<uvlite::Loop> loop_;
    std::unique_ptr<uvlite::Task> task_;             // posted by the first Deliver
    ComposedAnswer* answer_ = nullptr;               // inside task_
    std::atomic_flag delivered_ = ATOMIC_FLAG_INIT;  // set by the first Deliver
};

// Hands delivery what compose() gives, or an empty answer when it throws: either way
// exactly one delivery, and nothing escapes.
template <typename Compose>
void deliver_composed(AnswerDelivery& delivery, Compose&& compose) noexcept {
    ComposedAnswer answer;
    try {
        answer = std::forward<Compose>(compose)();
    } catch (...) {
        // Not even compose's own error line could be had (memory ran out, or an error
        // outside the standard hierarchy): the close alone tells the client.
    }
    delivery.Deliver(std::move(answer));
}
