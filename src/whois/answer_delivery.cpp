#include "whois/answer_delivery.hpp"

#include <utility>

AnswerDelivery::AnswerDelivery(std::shared_ptr<uvlite::Loop> loop,
                               std::function<void(std::string answer)> on_loop)
    : loop_{std::move(loop)},
      parcel_{std::make_shared<Parcel>(Parcel{std::move(on_loop), {}})},
      task_{std::make_unique<uvlite::Task>(
          [parcel = parcel_] { parcel->on_loop(std::move(parcel->answer)); })} {
    UVLITE_ON_LOOP_THREAD(*loop_);
}

AnswerDelivery::~AnswerDelivery() {
    Deliver({});
}

void AnswerDelivery::Deliver(std::string answer) noexcept {
    if (delivered_.test_and_set(std::memory_order_acq_rel)) return;
    parcel_->answer = std::move(answer);
    loop_->post(std::move(task_));
}

void deliver_composed(AnswerDelivery& delivery,
                      const std::function<std::string()>& compose) noexcept {
    std::string answer;
    try {
        answer = compose();
    } catch (...) {
        // Not even compose's own error line could be had (memory ran out, or an error
        // outside the standard hierarchy): the close alone tells the client.
    }
    delivery.Deliver(std::move(answer));
}
