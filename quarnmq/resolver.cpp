#include "quarnmq/detail/resolver.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "checks/signal_blocked_thread.hpp"

namespace quarnmq::detail {

struct Resolver::State {
    State() : event{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)} {
        if (event < 0) throw std::system_error{errno, std::generic_category(), "quarnmq: eventfd"};
    }
    ~State() { ::close(event); }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const int event;  // counts results not yet taken; closed with the last share
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::pair<int64_t, LinkHost>> wanted;
    std::vector<Result> done;
    bool stopping = false;
};

Resolver::Resolver() : state_{std::make_shared<State>()} {}

Resolver::~Resolver() {
    std::lock_guard lock{state_->mutex};
    state_->stopping = true;
    state_->queued.notify_one();
}

int Resolver::fd() const {
    return state_->event;
}

bool Resolver::look_up(int64_t connection, LinkHost host) {
    if (!started_) {
        try {
            quarn::signal_blocked_thread([state = state_] { run(state); }).detach();
        } catch (const std::system_error&) {
            return false;  // no thread for now: the next attempt tries again
        }
        started_ = true;
    }
    std::lock_guard lock{state_->mutex};
    state_->wanted.emplace_back(connection, std::move(host));
    state_->queued.notify_one();
    return true;
}

std::vector<Resolver::Result> Resolver::take_results() {
    uint64_t count = 0;
    if (::read(state_->event, &count, sizeof count) < 0) return {};
    std::lock_guard lock{state_->mutex};
    return std::exchange(state_->done, {});
}

void Resolver::run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), "quarnmq-dns");  // as top and perf show it
    std::unique_lock lock{state->mutex};
    for (;;) {
        state->queued.wait(lock, [&] { return state->stopping || !state->wanted.empty(); });
        if (state->stopping) return;
        auto [connection, host] = std::move(state->wanted.front());
        state->wanted.pop_front();
        lock.unlock();
        Result result{connection, look_up_link_host(host)};
        lock.lock();
        state->done.push_back(std::move(result));
        const uint64_t one = 1;
        // Fails only at the counter's limit, far past any count of results.
        [[maybe_unused]] const ssize_t written = ::write(state->event, &one, sizeof one);
    }
}

}  // namespace quarnmq::detail
