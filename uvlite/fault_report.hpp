// Faults of ours that a guard at a libuv boundary catches (a handler or a posted task that
// throws): written down, never dropped without a word. At most one report a second, with
// the count of those held back since the last; the text of an exception is the sink's to
// escape. Loop thread only, like the guards that call it (Loop::faults() checks).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace uvlite {

class FaultReport {
  public:
    using Clock = std::chrono::steady_clock;
    // where: the guard (our own text); what: the exception's text, outside text as far as
    // a log is concerned; held_back: reports dropped by the rate limit since the last.
    using Sink =
        std::function<void(std::string_view where, std::string_view what, size_t held_back)>;

    static constexpr std::chrono::seconds interval{1};

    // Until a sink is set, reports go to standard error as they are.
    void sink(Sink sink) { sink_ = std::move(sink); }

    // Inside a catch block: reports the exception in flight, caught at where.
    void report_current(const char* where, Clock::time_point now = Clock::now()) noexcept;

  private:
    Sink sink_;
    Clock::time_point next_report_{};
    size_t held_back_ = 0;
};

}  // namespace uvlite
