#include "quarnmq/log_level.hpp"

namespace quarnmq {

std::ostream& operator<<(std::ostream& out, LogLevel level) {
    switch (level) {
        case LogLevel::fatal:
            return out << "fatal";
        case LogLevel::error:
            return out << "error";
        case LogLevel::warn:
            return out << "warn";
        case LogLevel::info:
            return out << "info";
        case LogLevel::debug:
            return out << "debug";
        case LogLevel::trace:
            return out << "trace";
    }
    // A number outside the enumeration, passed in by a caller.
    return out << "level(" << static_cast<int>(level) << ")";
}

}  // namespace quarnmq
