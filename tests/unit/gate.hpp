// A gate for tests with threads: held shut until one thread opens it; whoever waits at it
// goes on once it is open, or after the bound (false then). Open on destruction, so that
// nothing is left waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
  public:
    // Long enough to mean "hung", never a speed target.
    static constexpr std::chrono::seconds bound{30};

    ~Gate() { open(); }
    void open() {
        std::lock_guard lock{mutex_};
        opened_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, bound, [&] { return opened_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool opened_ = false;
};
