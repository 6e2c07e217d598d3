// Holds back repeats of one kind of log message (one place in the code): a remote that
// fails the same way over and over must not flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace quarnmq::detail {

class LogLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // Lines of one kind written per second at the most.
    static constexpr int lines_per_second = 3;

    // Any thread. Whether the message logged at file:line may be written now. When it may,
    // suppressed is set to how many of its kind were held back since the last one written.
    bool admit(const char* file, int line, size_t& suppressed,
               Clock::time_point now = Clock::now());

  private:
    struct Kind {
        Clock::time_point window_start;
        int written = 0;  // in the current window
        size_t held_back = 0;
    };

    std::mutex mutex_;
    // One entry per place in the code that logs, so the map stays small.
    std::map<std::pair<const char*, int>, Kind> kinds_;
};

}  // namespace quarnmq::detail
