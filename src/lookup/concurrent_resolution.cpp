/*
 * Resolves a lookup's unanswered entries in parallel and hands the filled result on once. start
 * builds the shared object, send_more issues resolves up to the window, and each report goes
 * through resolved, which stores the value and either refills the window or, as the last one,
 * completes. Each callback holds a share of the object, so it lives as long as a report may still
 * come; if the source drops them all, the destructor completes with what there is.
 */
#include "lookup/concurrent_resolution.hpp"

#include <exception>
#include <utility>

void ConcurrentResolution::start(LookupResult result, std::shared_ptr<RecordSource> source,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::unique_ptr<LookupCompletion> done) {
    auto resolution = std::make_shared<ConcurrentResolution>(std::move(result), std::move(source),
                                                             deadline, std::move(done));
    // With nothing to send no report would ever come, so the completion runs here.
    if (resolution->order_.empty())
        resolution->complete();
    else
        resolution->send_more();
}

ConcurrentResolution::ConcurrentResolution(LookupResult result,
                                           std::shared_ptr<RecordSource> source,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::unique_ptr<LookupCompletion> done)
    : source_{std::move(source)},
      deadline_{deadline},
      name_{result.name},
      name_hash_hex_{result.name_hash_hex},
      result_{std::move(result)},
      done_{std::move(done)} {
    const size_t shown = done_->entries_to_resolve(result_);
    for (size_t entry = 0; entry < shown && entry < result_.entries.size(); ++entry)
        if (result_.entries[entry].state == ValueState::unanswered) order_.push_back(entry);
    back_.assign(order_.size(), false);
    outstanding_ = order_.size();
}

ConcurrentResolution::~ConcurrentResolution() {
    complete();
}

void ConcurrentResolution::send_more() {
    const std::shared_ptr<ConcurrentResolution> self = shared_from_this();
    std::unique_lock lock{mutex_};
    // One sender at a time: a report that arrives inside send returns here or earlier instead of
    // recursing, and the loop below sees the room it made.
    if (sending_) return;
    sending_ = true;
    while (in_flight_ < window && next_ < order_.size()) {
        const size_t at = next_++;
        const VNSType type = result_.entries[order_[at]].type;
        ++in_flight_;
        // Released because resolve may report before it returns, and resolved locks this same
        // mutex, which isn't recursive.
        lock.unlock();
        send(at, type);
        lock.lock();
    }
    sending_ = false;
}

void ConcurrentResolution::send(size_t at, VNSType type) {
    try {
        source_->resolve(name_hash_hex_, name_, type, deadline_,
                         [self = shared_from_this(), at](ValueState state, std::string value) {
                             self->resolved(at, state, std::move(value));
                         });
    } catch (const std::exception& error) {
        // If the callback had already run before the throw, back_ makes this second report a
        // no-op.
        resolved(at, ValueState::raised, error.what());
    } catch (...) {
        resolved(at, ValueState::unanswered, {});
    }
}

void ConcurrentResolution::resolved(size_t at, ValueState state, std::string value) noexcept {
    bool last;
    {
        std::lock_guard lock{mutex_};
        // A repeated report must not lower the counters twice, nor touch result_, which may have
        // been moved out by then.
        if (back_[at]) return;
        back_[at] = true;
        LookupEntry& entry = result_.entries[order_[at]];
        entry.state = state;
        entry.value = std::move(value);
        --in_flight_;
        // The last report is told by outstanding_, not in_flight_: with 10 entries and a window of
        // 8, the first report leaves 7 in flight but 9 outstanding.
        last = --outstanding_ == 0;
        // The thread inside send_more sees the room; with none left to send, nothing to do.
        if (!last && (sending_ || next_ == order_.size())) return;
    }
    if (last) {
        complete();
        return;
    }
    try {
        send_more();
    } catch (...) {
        // shared_from_this cannot fail here (a report holds a share); nothing else throws.
    }
}

void ConcurrentResolution::complete() noexcept {
    std::unique_ptr<LookupCompletion> done;
    LookupResult result;
    {
        std::lock_guard lock{mutex_};
        // Taking done_ under the lock makes the call happen once: the destructor comes through
        // here too, and finds it null after a normal finish.
        done = std::move(done_);
        if (!done) return;
        result = std::move(result_);
    }
    // Called with the mutex released, so the completion's own code never runs under it.
    try {
        done->complete(std::move(result));
    } catch (...) {
        // The completion's own failure: it has had its one call.
    }
}
