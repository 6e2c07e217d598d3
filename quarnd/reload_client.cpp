#include "quarnd/reload_client.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "quarnd/reload_status.hpp"

namespace quarnd {

namespace {

// Short beside a reload's own time, long enough not to busy the machine.
constexpr std::chrono::milliseconds poll_interval{20};

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void pause_for(std::chrono::milliseconds interval) {
    timespec pause{0, static_cast<long>(interval.count()) * 1'000'000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

ReloadVerdict request_reload(pid_t pid, const std::string& status_directory,
                             std::chrono::milliseconds limit) {
    const std::string pid_text = std::to_string(pid);
    // Taken before the signal: any reload stamped later read the file after it was sent.
    const uint64_t sent_ns = boot_clock_ns();
    if (::kill(pid, SIGHUP) != 0)
        return {false, "reload: cannot signal " + pid_text + ": " + std::strerror(errno)};

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<ReloadStatus> status = read_reload_status(status_directory);
        if (status && status->pid == pid && status->began_ns >= sent_ns)
            return {status->reloaded, status->reason};
        if (gone(pid)) return {false, "reload: process " + pid_text + " ended before its verdict"};
        if (std::chrono::steady_clock::now() >= deadline)
            return {false, "reload: no verdict from " + pid_text + " in " +
                               std::to_string(limit.count() / 1000) + " s (in " +
                               reload_status_path(status_directory) + ")"};
        pause_for(poll_interval);
    }
}

}  // namespace quarnd
