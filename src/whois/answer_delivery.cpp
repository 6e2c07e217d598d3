#include "whois/answer_delivery.hpp"

AnswerDelivery::~AnswerDelivery() {
    Deliver({});
}

void AnswerDelivery::Deliver(ComposedAnswer answer) noexcept {
    if (delivered_.test_and_set(std::memory_order_acq_rel)) return;
    *answer_ = std::move(answer);
    loop_->post(std::move(task_));
}
