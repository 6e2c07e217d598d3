// A share of the process's default libuv loop. The last share to go closes the loop
// (uv_loop_close); the loop itself is static storage inside libuv and is never freed.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "uvlite/handover.hpp"

namespace uvlite {

class Loop {
    struct Token {
        explicit Token() = default;
    };

  public:
    // Size of the buffer that every read receives.
    static constexpr size_t read_buffer_size = 65536;

    // The default loop: while a share exists every call returns that one; after the last
    // share has gone, the next call opens the loop anew. Call on the loop's thread.
    static std::shared_ptr<Loop> get_default();

    explicit Loop(Token);
    // Runs on the loop's thread, outside uv_run: every handle holds a share, so none is
    // left open here but the hand-over's own.
    ~Loop();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    uv_loop_t* raw() const { return loop; }

    // By default runs until nothing keeps the loop alive or stop() is called.
    void run(uv_run_mode mode = UV_RUN_DEFAULT) { uv_run(loop, mode); }
    void stop() { uv_stop(loop); }

    // Thread-safe: task runs on the loop's thread, after every task posted before it.
    // The hand-over does not keep the loop running by itself; whoever expects a posted
    // task keeps a handle active meanwhile (a server's listener does).
    void post(std::function<void()> task) { handover.post(std::move(task)); }
    // Allocates nothing: the task was made beforehand.
    void post(std::unique_ptr<Task> task) noexcept { handover.post(std::move(task)); }

    // The one read buffer of the loop: libuv hands each buffer to the read callback
    // right after filling it, and the data handlers copy what they keep.
    uv_buf_t read_buffer() { return uv_buf_init(read_space.get(), read_buffer_size); }

  private:
    uv_loop_t* loop;
    Handover handover;
    std::unique_ptr<char[]> read_space;
};

}  // namespace uvlite
