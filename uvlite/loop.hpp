// A share of the process's default libuv loop. The last share to go closes the loop
// (uv_loop_close); the loop itself is static storage inside libuv and is never freed.
//
// Threads. The loop's thread is the one that created the Loop. It alone runs the loop and
// uses its handles, from their creation to their close: every such operation checks
// (UVLITE_ON_LOOP_THREAD) and stops the process when called on another thread. Other
// threads hand their work over with post(). Only a handle's last share may go anywhere: a
// handle holds itself until its close completes, so its destructor touches no libuv state.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "checks/thread_owner.hpp"
#include "uvlite/fault_report.hpp"
#include "uvlite/handover.hpp"

namespace uvlite {

inline constexpr const char* loop_thread_rule =
    "uvlite: a loop and its handles are used on the thread that created the loop only; "
    "other threads hand their work over with Loop::post";

class Loop {
    struct Token {
        explicit Token() = default;
    };

  public:
    // Size of the buffer that every read receives.
    static constexpr size_t read_buffer_size = 65536;

    // The default loop: while a share exists every call returns that one; after the last
    // share has gone, the next call opens the loop anew, owned by the calling thread.
    // While a share exists, call on the loop's thread.
    static std::shared_ptr<Loop> get_default();

    explicit Loop(Token);
    // Outside uv_run, on whichever thread drops the last share: every handle holds a
    // share, so none is left open here but the hand-over's own, and nothing else can be
    // using the loop.
    ~Loop();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    uv_loop_t* raw() const { return uv_loop_; }

    // The thread that created the loop, which alone may run it and use its handles.
    const quarn::ThreadOwner& thread() const { return owner_; }

    // By default runs until nothing keeps the loop alive or stop() is called.
    void run(uv_run_mode mode = UV_RUN_DEFAULT) {
        QUARN_CHECK_THREAD(owner_, loop_thread_rule);
        uv_run(uv_loop_, mode);
    }
    void stop() {
        QUARN_CHECK_THREAD(owner_, loop_thread_rule);
        uv_stop(uv_loop_);
    }

    // Thread-safe: task runs on the loop's thread, after every task posted before it.
    // The hand-over does not keep the loop running by itself; whoever expects a posted
    // task keeps a handle active meanwhile (a server's listener does).
    void post(std::function<void()> task) { handover_.post(std::move(task)); }
    // Allocates nothing: the task was made beforehand.
    void post(std::unique_ptr<Task> task) noexcept { handover_.post(std::move(task)); }

    // The one read buffer of the loop: libuv hands each buffer to the read callback
    // right after filling it, and the data handlers copy what they keep.
    uv_buf_t read_buffer() { return uv_buf_init(read_space_.get(), read_buffer_size); }

    // Where the guards of this loop's callbacks report what they catch.
    FaultReport& faults() {
        QUARN_CHECK_THREAD(owner_, loop_thread_rule);
        return faults_;
    }

  private:
    const quarn::ThreadOwner owner_;
    uv_loop_t* uv_loop_;
    FaultReport faults_;
    Handover handover_;
    std::unique_ptr<char[]> read_space_;
};

}  // namespace uvlite

// In every operation of a handle on loop (a Loop): the loop's thread only.
#define UVLITE_ON_LOOP_THREAD(loop) QUARN_CHECK_THREAD((loop).thread(), ::uvlite::loop_thread_rule)
