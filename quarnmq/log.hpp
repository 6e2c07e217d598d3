// The library's logger: a sink and the current level. QUARNMQ_LOG checks the level before
// any text is formatted, so that messages above the level cost one atomic load.
#pragma once

#include <atomic>
#include <sstream>
#include <utility>

#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

class Log {
  public:
    Log(Logger sink, LogLevel level) : sink{std::move(sink)}, current{level} {}

    bool enabled(LogLevel level) const { return level <= current.load(std::memory_order_relaxed); }
    LogLevel level() const { return current.load(std::memory_order_relaxed); }
    void level(LogLevel level) { current.store(level, std::memory_order_relaxed); }

    // The sink writes "LEVEL FILE:LINE" directly before the text, hence the leading ": ".
    template <typename... Part>
    void write(LogLevel level, const char* file, int line, const Part&... parts) const {
        std::ostringstream text;
        text << ": ";
        (text << ... << parts);
        if (sink) sink(level, file, line, text.str());
    }

  private:
    const Logger sink;
    std::atomic<LogLevel> current;
};

}  // namespace quarnmq::detail

#define QUARNMQ_LOG(log, lvl, ...)                                                  \
    do {                                                                            \
        if ((log).enabled(::quarnmq::LogLevel::lvl))                                \
            (log).write(::quarnmq::LogLevel::lvl, __FILE__, __LINE__, __VA_ARGS__); \
    } while (false)
