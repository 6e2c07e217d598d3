// The phases of one load run, shared by all its workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "clock.hpp"
#include "options.hpp"

namespace loadgen {

struct RunPlan {
    explicit RunPlan(const Options& o)
        : start(Clock::now()),
          measure_from(start + seconds_to_duration(o.warmup)),
          hard_cap(start + seconds_to_duration(o.time_limit)),
          measure_until(o.requests > 0
                            ? hard_cap
                            : std::min(hard_cap, measure_from + seconds_to_duration(o.seconds))),
          timeout(o.timeout_ms),
          budget(o.requests > 0 ? static_cast<int64_t>(o.requests)
                                : std::numeric_limits<int64_t>::max()) {}

    const TimePoint start;
    const TimePoint measure_from;   // completions before this are warm-up, not counted
    const TimePoint hard_cap;       // nothing runs past this, whatever else was asked
    const TimePoint measure_until;  // end of the measured window
    const std::chrono::milliseconds timeout;

    // Measured completions still wanted (--requests); the worker that takes the last one
    // raises `stop` for all.
    std::atomic<int64_t> budget;
    std::atomic<bool> stop{false};

    // Claims one measured completion; false once the budget is spent.
    bool claim_completion() {
        int64_t before = budget.fetch_sub(1, std::memory_order_relaxed);
        if (before <= 1) stop.store(true, std::memory_order_relaxed);
        return before >= 1;
    }
    bool over(TimePoint now) const {
        return stop.load(std::memory_order_relaxed) || now >= measure_until;
    }
};

}  // namespace loadgen
