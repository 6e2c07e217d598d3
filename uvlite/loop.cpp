/*
 * Hands out one shared Loop while anyone holds it, and tears it down with the last share.
 */
#include "uvlite/loop.hpp"

namespace uvlite {

std::shared_ptr<Loop> Loop::get_default() {
    static std::weak_ptr<Loop> current;
    std::shared_ptr<Loop> loop = current.lock();
    if (loop) {
        UVLITE_ON_LOOP_THREAD(*loop);
    } else {
        loop = std::make_shared<Loop>(Token{});
        current = loop;
    }
    return loop;
}

Loop::Loop(Token)
    : uv_loop_{uv_default_loop()},
      handover_{uv_loop_, faults_},
      read_space_{new char[read_buffer_size]} {}

Loop::~Loop() {
    // uv_loop_close fails with UV_EBUSY while a handle is still open, so this comes first.
    handover_.close();
    uv_run(uv_loop_, UV_RUN_NOWAIT);  // completes the hand-over's close
    uv_loop_close(uv_loop_);
}

}  // namespace uvlite
