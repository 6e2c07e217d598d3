// Hands work from any thread to a libuv loop's thread: one async handle and a locked
// queue, drained in posting order, at most batch_limit tasks per loop turn.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <mutex>

#include "uvlite/fault_report.hpp"

namespace uvlite {

// A task carries its own link in the queue, so that posting a task made beforehand
// allocates nothing: work that must reach the loop whatever happens (an answer, or the
// close that stands in for it) is made while there is still a way to report failure.
class Task {
  public:
    explicit Task(std::function<void()> body) : body_{std::move(body)} {}
    virtual ~Task() = default;

  protected:
    // For a task that carries its work itself, in run(): one allocation, not two.
    Task() = default;

  private:
    friend class Handover;
    virtual void run() { body_(); }

    std::function<void()> body_;
    std::unique_ptr<Task> next_;
};

class Handover {
  public:
    // Tasks run in one loop turn before the loop polls for I/O again. A burst of answers
    // is a burst of closes, and the clients reconnect at once: between batches the loop
    // accepts them, before they overflow the listen backlog.
    static constexpr size_t batch_limit = 32;

    // Made inside its Loop's constructor, so on the loop's thread by definition. The
    // async handle is unreferenced: it never keeps the loop alive on its own. faults:
    // where a task that throws is reported.
    Handover(uv_loop_t* loop, FaultReport& faults);

    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // Any thread. A task that throws is a fault of ours: reported, then dropped (it keeps
    // its own invariants), and the next task runs.
    void post(std::unique_ptr<Task> task) noexcept;
    void post(std::function<void()> body) { post(std::make_unique<Task>(std::move(body))); }

    // By its Loop's destructor, outside uv_run, on the thread that drops the loop's last
    // share; the close completes in the loop's next turn. Tasks still queued are dropped
    // unrun with the object.
    void close();

  private:
    // Tasks in order: the first owns the rest through their links.
    struct List {
        List() = default;
        List(List&&) = default;
        List& operator=(List&&) = default;
        ~List();  // one task after the other, not by recursion down the links

        void push(std::unique_ptr<Task> task);
        std::unique_ptr<Task> pop();
        bool empty() const { return !head; }

        std::unique_ptr<Task> head;
        Task* tail = nullptr;
    };

    static void async_callback(uv_async_t* async);

    uv_async_t async_;
    FaultReport& faults_;  // async_callback's only, like running_
    std::mutex mutex_;
    List queued_;   // guarded by mutex
    List running_;  // async_callback's only: it runs inside Loop::run, which checks the thread
};

}  // namespace uvlite
