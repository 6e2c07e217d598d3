// A stand-in daemon in a process of its own, so that a test can stop, kill and restart it:
// the echo Peer of test_quarnmq_peer.hpp bound on argv[1], until a signal ends it.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "test_quarnmq_peer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ENDPOINT\n", argv[0]);
        return 2;
    }
    // Never outlives the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    quarnmq_test::Peer peer{argv[1]};
    for (;;) pause();
}
