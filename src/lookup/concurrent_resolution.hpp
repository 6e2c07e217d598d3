// The resolves of one lookup, sent together: every entry whose type has a value is
// resolved through the record source, at most `window` at once, each reply's value put in
// its entry; once the last is back the result goes to the lookup's completion. Any
// thread: the replies come back on the library's workers, in any order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lookup/lookup_completion.hpp"
#include "lookup/lookup_result.hpp"
#include "lookup/record_source.hpp"

class ConcurrentResolution : public std::enable_shared_from_this<ConcurrentResolution> {
  public:
    // Resolves in flight for one lookup at most: enough for the few records of a name at
    // once, and few enough that the lookups of a full server fit among the requests the
    // library holds while the daemon link is down (WhoisServer::max_queries).
    static constexpr size_t window = 8;

    // Resolves result's entries through source, none past deadline, then completes done
    // with the result: exactly once, whatever fails (a resolve that throws counts as
    // raised, one that never reports as unanswered).
    static void start(LookupResult result, std::shared_ptr<RecordSource> source,
                      std::chrono::steady_clock::time_point deadline,
                      std::unique_ptr<LookupCompletion> done);

    // Private in spirit: made by start only (make_shared needs it public).
    ConcurrentResolution(LookupResult result, std::shared_ptr<RecordSource> source,
                         std::chrono::steady_clock::time_point deadline,
                         std::unique_ptr<LookupCompletion> done);
    // Completes with what came when a source dropped a resolve without reporting it.
    ~ConcurrentResolution();

  private:
    // Sends resolves while the window has room; the one thread doing so at a time also
    // sends those that reports on other threads (or at once, inside its sends) make room for.
    void send_more();
    void send(size_t at, VNSType type);
    // The report of order_[at]: its first only.
    void resolved(size_t at, ValueState state, std::string value) noexcept;
    void complete() noexcept;

    const std::shared_ptr<RecordSource> source_;
    const std::chrono::steady_clock::time_point deadline_;
    const std::string name_, name_hash_hex_;  // copies that no completion moves away

    std::mutex mutex_;  // guards all below
    LookupResult result_;
    std::unique_ptr<LookupCompletion> done_;  // until it has run
    std::vector<size_t> order_;               // the entries to resolve, in entry order
    std::vector<bool> back_;                  // by place in order_: reported
    size_t next_ = 0;                         // in order_: the next to send
    size_t in_flight_ = 0;
    size_t outstanding_ = 0;  // not reported yet
    bool sending_ = false;    // a thread is inside send_more's loop
};
