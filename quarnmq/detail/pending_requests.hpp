// The requests sent and not yet answered: found by tag when a reply comes, and ordered by
// deadline so that the nearest one sets the I/O thread's poll time-out. I/O thread only:
// only Engine's I/O-thread members reach it, and each of them checks the thread
// (Engine::io_owner_), so it carries no check of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "quarnmq/detail/job.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

struct OwnJobs;

// A request's callback, the lane its delivery takes and, when a worker sent it, that
// worker's own jobs.
struct Waiting {
    std::unique_ptr<ReplyCallback> callback;
    Lane lane = Lane::top;
    std::shared_ptr<OwnJobs> sender;
};

class PendingRequests {
  public:
    using Clock = std::chrono::steady_clock;

    // False, leaving waiting untouched, when the tag is already waiting.
    bool add(const std::string& tag, Waiting& waiting, Clock::time_point deadline);

    // What waits for tag; its callback is null when nothing does.
    Waiting take(const std::string& tag);

    std::optional<Clock::time_point> next_deadline() const;

    // Removes every request whose deadline is not after now (all of them for
    // time_point::max()), nearest deadline first, handing each to expired(tag, waiting).
    template <typename F>
    void expire(Clock::time_point now, F&& expired) {
        while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
            const auto node = by_deadline_.begin();
            const auto entry = by_tag_.find(node->second);
            Waiting waiting = std::move(entry->second.waiting);
            by_tag_.erase(entry);
            const std::string tag = std::move(node->second);
            by_deadline_.erase(node);
            expired(tag, std::move(waiting));
        }
    }

    size_t size() const { return by_tag_.size(); }

  private:
    using Deadlines = std::multimap<Clock::time_point, std::string>;

    struct Entry {
        Waiting waiting;
        Deadlines::iterator deadline;
    };

    std::unordered_map<std::string, Entry> by_tag_;
    Deadlines by_deadline_;
};

}  // namespace quarnmq::detail
