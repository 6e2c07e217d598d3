// Hands work from any thread to a libuv loop's thread: one async handle and a locked
// queue, drained in posting order, as many tasks per wake-up as have queued up.
#pragma once

#include <uv.h>

#include <functional>
#include <mutex>
#include <vector>

namespace uvlite {

class Handover {
  public:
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
};

}  // namespace uvlite
