// Monotonic time in the units the load generator reports.
#pragma once

#include <chrono>
#include <cstdint>

namespace loadgen {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline std::chrono::nanoseconds seconds_to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

inline uint64_t micros_between(TimePoint from, TimePoint to) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

inline double seconds_between(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace loadgen
