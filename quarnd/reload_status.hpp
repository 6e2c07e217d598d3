// The verdict of the daemon's last reload, kept in a small file in a run-time directory
// so that whoever asked for the reload learns the daemon's own result on the file it
// read. The file is replaced whole (written beside, then renamed): a reader sees the
// previous verdict or the new one, never a mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarnd {

struct ReloadStatus {
    long pid = 0;             // the daemon that wrote it
    uint64_t generation = 0;  // reloads tried by that daemon, this one included
    uint64_t began_ns = 0;    // CLOCK_BOOTTIME when the reload took the signal
    bool reloaded = false;    // false: refused, the old records stay
    std::string reason;       // why it was refused; one line
};

// The status file's path in `directory`.
std::string reload_status_path(const std::string& directory);

// Throws std::runtime_error naming the file.
void write_reload_status(const std::string& directory, const ReloadStatus& status);

// No value when the file is missing or not a whole status.
std::optional<ReloadStatus> read_reload_status(const std::string& directory);

// The clock the reload's start is stamped with: shared by all processes on the machine
// and never stepped.
uint64_t boot_clock_ns();

// The directory named by systemd's RUNTIME_DIRECTORY (its first entry), empty without.
std::string runtime_directory_from_environment();

}  // namespace quarnd
