// The client side of a reload: signals the daemon and waits for its verdict on a reload
// that began after the signal, so that the result is the daemon's own on the file it read.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace quarnd {

struct ReloadVerdict {
    bool reloaded = false;
    // The daemon's reason for a refusal (it names the file, as a check's would), or why
    // there is no verdict.
    std::string message;
};

// Sends SIGHUP to `pid` and waits at most `limit` for the verdict the daemon writes in
// `status_directory`.
ReloadVerdict request_reload(pid_t pid, const std::string& status_directory,
                             std::chrono::milliseconds limit);

}  // namespace quarnd
