/*
 * Blocks four signals from normal delivery and reads them back one at a time through a signalfd
 * descriptor.
 */
#include "quarnd/signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

int take_signals_as_events() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&taken, signal_number);
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) return -1;
    return signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
}

int next_signal(int fd) {
    signalfd_siginfo info{};
    // With nothing pending the read fails at once, and any failure counts as no signal.
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}
