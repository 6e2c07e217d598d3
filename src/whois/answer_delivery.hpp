// The one delivery that every query ends in. It is made at intake, on the loop thread,
// so that handing the answer over later needs no memory: whatever fails while the answer
// is composed on a library thread, the query still ends on the loop thread exactly once,
// with its answer or, when none could be had, with an empty one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "uvlite/loop.hpp"

class AnswerDelivery {
  public:
    // On loop's thread (checked). on_loop(answer) runs on the loop thread, once.
    AnswerDelivery(std::shared_ptr<uvlite::Loop> loop,
                   std::function<void(std::string answer)> on_loop);
    // Any thread. Delivers an empty answer when Deliver never ran (the handler gave up on
    // the way).
    ~AnswerDelivery();

    AnswerDelivery(const AnswerDelivery&) = delete;
    AnswerDelivery& operator=(const AnswerDelivery&) = delete;

    // Any thread, callers racing included: the first call counts, the others do nothing.
    void Deliver(std::string answer) noexcept;

  private:
    struct Parcel {
        std::function<void(std::string answer)> on_loop;
        std::string answer;
    };

    std::shared_ptr<uvlite::Loop> loop_;
    std::shared_ptr<Parcel> parcel_;
    std::unique_ptr<uvlite::Task> task_;             // posted by the first Deliver
    std::atomic_flag delivered_ = ATOMIC_FLAG_INIT;  // set by the first Deliver
};

// Hands delivery what compose() gives, or an empty answer when it throws: either way
// exactly one delivery, and nothing escapes.
void deliver_composed(AnswerDelivery& delivery,
                      const std::function<std::string()>& compose) noexcept;
