#include "uvlite/fault_report.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace uvlite {

namespace {

std::string current_what() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

void FaultReport::report_current(const char* where, Clock::time_point now) noexcept {
    if (now < next_report_) {
        ++held_back_;
        return;
    }
    next_report_ = now + interval;
    try {
        const std::string what = current_what();
        if (sink_)
            sink_(where, what, held_back_);
        else
            std::fprintf(stderr, "uvlite: %s: %s (%zu held back)\n", where, what.c_str(),
                         held_back_);
        held_back_ = 0;
    } catch (...) {
        // No memory for the text, or a sink that fails: nothing more can be said.
    }
}

}  // namespace uvlite
