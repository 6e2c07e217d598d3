// A move-only unit of work for the worker pool: it may own callables that cannot be copied.
#pragma once

#include <memory>
#include <utility>

namespace quarnmq::detail {

// Which workers may run a job.
enum class Lane {
    top,     // a callback that may block
    nested,  // the reply to a request sent from a callback: must not block
};

class Job {
  public:
    Job() = default;

    template <typename F>
    explicit Job(F f) : body_{std::make_unique<Body<F>>(std::move(f))} {}

    void operator()() { body_->run(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };

    template <typename F>
    struct Body final : Base {
        explicit Body(F fn) : f{std::move(fn)} {}
        void run() override { f(); }
        F f;
    };

    std::unique_ptr<Base> body_;
};

}  // namespace quarnmq::detail
