// Hands work from any thread to a libuv loop's thread: one async handle and a locked
// queue, drained in posting order, at most batch_limit tasks per loop turn.
#pragma once

#include <uv.h>

#include <functional>
#include <mutex>
#include <vector>

namespace uvlite {

class Handover {
  public:
    // Tasks run in one loop turn before the loop polls for I/O again. A burst of answers
    // is a burst of closes, and the clients reconnect at once: between batches the loop
    // accepts them, before they overflow the listen backlog.
    static constexpr size_t batch_limit = 32;

    // On the loop's thread. The async handle is unreferenced: it never keeps the loop
    // alive on its own.
    explicit Handover(uv_loop_t* loop);

    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // Any thread. The task must not throw: it runs inside a libuv callback.
    void post(std::function<void()> task);

    // On the loop's thread; the close completes in the loop's next turn. Tasks still
    // queued are dropped unrun with the object.
    void close();

  private:
    static void on_wakeup(uv_async_t* async);

    uv_async_t async;
    std::mutex mutex;
    std::vector<std::function<void()>> queued;   // guarded by mutex
    std::vector<std::function<void()>> running;  // loop thread only
    size_t next = 0;                             // the first task of running not yet run
};

}  // namespace uvlite
