// Polling for a short while before blocking. Waking a thread that sleeps costs far more
// than the work of one message on this kind of machine, so under load a thread that keeps
// looking for a few tens of microseconds finds the next message without being woken. Only
// worth it when the process has cores to spare: on one or two a spinning thread takes the
// core from the thread that would do the work.
#pragma once

#include <algorithm>
#include <chrono>

namespace quarnmq::detail {

// How long a thread's next spin may last, adapted to how soon work comes: a spin that found
// work after t lets the next one last 4 t (never less than now), one that found none halves
// it, between shortest and longest. When work keeps coming sooner than the longest spin the
// spins stay long; when it comes further apart than that, they shrink to the shortest.
class AdaptiveSpin {
  public:
    using duration = std::chrono::nanoseconds;

    AdaptiveSpin(duration shortest, duration longest)
        : shortest_{shortest}, longest_{longest}, length_{longest} {}

    duration length() const { return length_; }
    void found_after(duration waited) { length_ = std::clamp(4 * waited, length_, longest_); }
    void found_nothing() { length_ = std::max(length_ / 2, shortest_); }

  private:
    duration shortest_, longest_, length_;
};

// More than two CPUs are available to the process (its affinity mask, read once).
bool spinning_pays();

// A hint to the CPU that this thread is waiting in a loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace quarnmq::detail
