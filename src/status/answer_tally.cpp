#include "status/answer_tally.hpp"

#include <algorithm>

void AnswerTally::Count(std::string_view front_end, std::string_view outcome, uint64_t ms) {
    const auto end = std::find(front_ends.begin(), front_ends.end(), front_end);
    const auto kind = std::find(outcomes.begin(), outcomes.end(), outcome);
    if (end == front_ends.end() || kind == outcomes.end()) return;
    const auto e = static_cast<size_t>(end - front_ends.begin());
    ++answers_[e][static_cast<size_t>(kind - outcomes.begin())];
    answer_time_[e].Observe(static_cast<double>(ms) / 1000);
}
