#include "console/journal_stream.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

bool is_journal_stream(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    uintmax_t device = 0, inode = 0;
    if (named == nullptr || std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2)
        return false;
    struct stat status {};
    return fstat(fd, &status) == 0 && static_cast<uintmax_t>(status.st_dev) == device &&
           static_cast<uintmax_t>(status.st_ino) == inode;
}
