/*
 * Writes a reload verdict as five "key value" lines and reads it back in the same fixed order, so
 * writer and reader must change together. The reader treats a missing, malformed or cut file
 * alike, as no verdict, which lets a polling client simply try again. The clock helper supplies
 * the stamps that tell a new verdict from an old one.
 */
#include "quarnd/reload_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarnd {

namespace {

constexpr const char* file_name = "reload-status";

std::runtime_error file_error(const std::string& path, const char* what) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

// Writes all of `text` to `fd`; false with errno set on a failure.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    // write() may take fewer bytes than asked; the loop goes on from the first byte not yet
    // written.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string reload_status_path(const std::string& directory) {
    return directory + "/" + file_name;
}

void write_reload_status(const std::string& directory, const ReloadStatus& status) {
    std::string reason = status.reason;
    // The reader takes the reason as a single line, so a line break inside it would cut it short.
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    std::string text = "pid " + std::to_string(status.pid) + "\ngeneration " +
                       std::to_string(status.generation) + "\nbegan " +
                       std::to_string(status.began_ns) + "\nresult " +
                       (status.reloaded ? "reloaded" : "refused") + "\nreason " + reason + "\n";

    const std::string path = reload_status_path(directory);
    // In the same directory, hence on the same file system, as rename() needs to replace the
    // target in one step.
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error(temporary, "cannot create");
    bool written = write_all(fd, text);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (!written) {
        ::unlink(temporary.c_str());
        throw file_error(temporary, "cannot write");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        saved = errno;
        ::unlink(temporary.c_str());
        // unlink() may change errno, and file_error() reads it for the cause of the failed rename.
        errno = saved;
        throw file_error(path, "cannot replace");
    }
}

std::optional<ReloadStatus> read_reload_status(const std::string& directory) {
    std::ifstream in(reload_status_path(directory));
    if (!in) return std::nullopt;
    ReloadStatus status;
    std::string key, result;
    if (!(in >> key >> status.pid) || key != "pid") return std::nullopt;
    if (!(in >> key >> status.generation) || key != "generation") return std::nullopt;
    if (!(in >> key >> status.began_ns) || key != "began") return std::nullopt;
    if (!(in >> key >> result) || key != "result") return std::nullopt;
    // An unknown word is no verdict at all, rather than being taken for a refusal.
    if (result != "reloaded" && result != "refused") return std::nullopt;
    status.reloaded = result == "reloaded";
    if (!(in >> key) || key != "reason") return std::nullopt;
    // After a good reload the reason is empty: with this space consumed, getline finds just the
    // line end and succeeds with an empty string.
    in.get();  // the space after the key
    // A file cut short has no line end after the reason.
    if (!std::getline(in, status.reason) || in.eof()) return std::nullopt;
    return status;
}

uint64_t boot_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Widened to 64 bits before multiplying: 5 s and 7 ns give 5000000007.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

std::string runtime_directory_from_environment() {
    const char* value = std::getenv("RUNTIME_DIRECTORY");
    if (!value) return {};
    std::string directories = value;
    // "/run/a:/run/b" gives "/run/a"; without a colon find() returns npos and substr keeps the
    // whole value.
    return directories.substr(0, directories.find(':'));
}

}  // namespace quarnd
