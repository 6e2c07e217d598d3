#include "whois/descriptor_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool descriptor_left() {
    // A copy of standard error, which is open for as long as the server reports anything.
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        close(copy);
        return true;
    }
    return errno != EMFILE && errno != ENFILE;
}
