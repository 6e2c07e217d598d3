// Severity of the library's log messages, passed by number.
#pragma once

#include <ostream>

namespace quarnmq {

enum class LogLevel : int { fatal = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Writes the level's lower-case name ("warn", "debug", ...).
std::ostream& operator<<(std::ostream& out, LogLevel level);

}  // namespace quarnmq
