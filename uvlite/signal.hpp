// A libuv signal watcher held by shared_ptr, with one handler for the signal it watches.
// libuv's own handler only records the signal; the handler here runs later on the loop's
// thread, like any other, so it may do whatever a loop handler does. Every operation runs
// on the loop's thread, and checks that it does.
#pragma once

#include <functional>
#include <memory>

#include "uvlite/handle.hpp"

namespace uvlite {

class Signal : public Handle<Signal, uv_signal_t> {
  public:
    using Handler = std::function<void(Signal&, int signum)>;

    static std::shared_ptr<Signal> create(std::shared_ptr<Loop> loop);

    Signal(Token, std::shared_ptr<Loop> loop) : Handle{std::move(loop)} {}

    void on_signal(Handler handler) {
        UVLITE_ON_LOOP_THREAD(*loop());
        handler_ = std::move(handler);
    }

    // From here on signum no longer has its default action: it reaches the handler.
    [[nodiscard]] int start(int signum);

  private:
    friend Handle;
    static void signal_callback(uv_signal_t* signal, int signum);
    void released() { handler_ = nullptr; }

    Handler handler_;
};

}  // namespace uvlite
