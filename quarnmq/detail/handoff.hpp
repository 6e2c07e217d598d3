// Control messages carry the addresses of objects that the sending thread has just made.
// zmq moves messages through lock-free queues whose ordering neither the C++ memory model
// nor a race detector can see; a release before each send and an acquire after each receive
// state it. One uncontended atomic operation per message.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnmq::detail {

inline std::atomic<uint64_t> control_handoff{0};

inline void release_before_send() {
    control_handoff.fetch_add(1, std::memory_order_release);
}
inline void acquire_after_receive() {
    (void)control_handoff.load(std::memory_order_acquire);
}

}  // namespace quarnmq::detail
