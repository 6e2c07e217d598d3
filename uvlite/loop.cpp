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
    : loop{uv_default_loop()}, handover{loop}, read_space{new char[read_buffer_size]} {}

Loop::~Loop() {
    handover.close();
    uv_run(loop, UV_RUN_NOWAIT);  // completes the hand-over's close
    uv_loop_close(loop);
}

}  // namespace uvlite
