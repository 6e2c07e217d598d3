/*
 * Limits how many log lines each file and line may write per one-second window, under a mutex.
 */
#include "quarnmq/detail/log_limit.hpp"

namespace quarnmq::detail {

bool LogLimit::admit(const char* file, int line, size_t& suppressed, Clock::time_point now) {
    std::lock_guard<std::mutex> lock{mutex_};
    Kind& kind = kinds_[{file, line}];
    if (now - kind.window_start >= std::chrono::seconds{1}) {
        kind.window_start = now;
        kind.written = 0;
    }
    if (kind.written >= lines_per_second) {
        ++kind.held_back;
        return false;
    }
    ++kind.written;
    // The count carries over windows until a line is admitted.
    suppressed = kind.held_back;
    kind.held_back = 0;
    return true;
}

}  // namespace quarnmq::detail
