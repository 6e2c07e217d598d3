// Polling for a short while before blocking. Waking a thread that sleeps costs far more
// than the work of one message on this kind of machine, so under load a thread that keeps
// looking for a few tens of microseconds finds the next message without being woken. Only
// worth it when the process has cores to spare: on one or two a spinning thread takes the
// core from the thread that would do the work.
#pragma once

#include <chrono>

namespace quarnmq::detail {

// More than two CPUs are available to the process (its affinity mask, read once).
bool spinning_pays();

// A hint to the CPU that this thread is waiting in a loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace quarnmq::detail
