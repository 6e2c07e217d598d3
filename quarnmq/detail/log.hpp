// The library's logger: a sink and the current level. QUARNMQ_LOG checks the level before
// any text is formatted, so that messages above the level cost one atomic load.
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <utility>

#include "quarnmq/detail/log_limit.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

class Log {
  public:
    Log(Logger sink, LogLevel level) : sink_{std::move(sink)}, current_{level} {}

    bool enabled(LogLevel level) const { return level <= current_.load(std::memory_order_relaxed); }
    LogLevel level() const { return current_.load(std::memory_order_relaxed); }
    void level(LogLevel level) { current_.store(level, std::memory_order_relaxed); }

    // The sink writes "LEVEL FILE:LINE" directly before the text, hence the leading ": ".
    // Warnings and worse are held to LogLimit's rate for each place in the code; the first
    // line written after some were held back is preceded by their count.
    template <typename... Part>
    void write(LogLevel level, const char* file, int line, const Part&... parts) const {
        if (!sink_) return;
        size_t suppressed = 0;
        if (level <= LogLevel::warn && !limit_.admit(file, line, suppressed)) return;
        if (suppressed != 0)
            sink_(level, file, line,
                  ": " + std::to_string(suppressed) + " more like the next were suppressed");
        std::ostringstream text;
        text << ": ";
        (text << ... << parts);
        sink_(level, file, line, text.str());
    }

  private:
    const Logger sink_;
    std::atomic<LogLevel> current_;
    mutable LogLimit limit_;
};

}  // namespace quarnmq::detail

#define QUARNMQ_LOG(log, lvl, ...)                                                  \
    do {                                                                            \
        if ((log).enabled(::quarnmq::LogLevel::lvl))                                \
            (log).write(::quarnmq::LogLevel::lvl, __FILE__, __LINE__, __VA_ARGS__); \
    } while (false)
