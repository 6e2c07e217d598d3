#include "quarnmq/detail/pending_requests.hpp"

namespace quarnmq::detail {

bool PendingRequests::add(const std::string& tag, Waiting& waiting, Clock::time_point deadline) {
    const auto [entry, added] = by_tag_.try_emplace(tag);
    if (!added) return false;
    entry->second.waiting = std::move(waiting);
    entry->second.deadline = by_deadline_.emplace(deadline, tag);
    return true;
}

Waiting PendingRequests::take(const std::string& tag) {
    const auto entry = by_tag_.find(tag);
    if (entry == by_tag_.end()) return {};
    Waiting waiting = std::move(entry->second.waiting);
    by_deadline_.erase(entry->second.deadline);
    by_tag_.erase(entry);
    return waiting;
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    if (by_deadline_.empty()) return std::nullopt;
    return by_deadline_.begin()->first;
}

}  // namespace quarnmq::detail
