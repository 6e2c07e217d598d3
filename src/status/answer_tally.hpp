// Every lookup's outcome, counted by front end and outcome as its lookup line names them,
// and how long each took from intake to its answer: the figures of the metrics. Loop
// thread only, as the lookup log that counts into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "status/histogram.hpp"

class AnswerTally {
  public:
    static constexpr std::array<std::string_view, 2> front_ends = {"whois", "rdap"};
    static constexpr std::array<std::string_view, 7> outcomes = {
        "with_records",     "without_records", "daemon_failed", "daemon_timed_out",
        "unreadable_reply", "no_answer",       "over_rate"};

    // One lookup through front_end ended with outcome after ms; names not in the lists
    // above are a programming error, counted nowhere.
    void Count(std::string_view front_end, std::string_view outcome, uint64_t ms);

    uint64_t answers(size_t front_end, size_t outcome) const {
        return answers_[front_end][outcome];
    }
    const Histogram& answer_time(size_t front_end) const { return answer_time_[front_end]; }

  private:
    std::array<std::array<uint64_t, outcomes.size()>, front_ends.size()> answers_{};
    std::array<Histogram, front_ends.size()> answer_time_{};
};
