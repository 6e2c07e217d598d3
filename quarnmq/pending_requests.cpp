#include "quarnmq/pending_requests.hpp"

namespace quarnmq::detail {

bool PendingRequests::add(const std::string& tag, Waiting& waiting, Clock::time_point deadline) {
    const auto [entry, added] = by_tag.try_emplace(tag);
    if (!added) return false;
    entry->second.waiting = std::move(waiting);
    entry->second.deadline = by_deadline.emplace(deadline, tag);
    return true;
}

Waiting PendingRequests::take(const std::string& tag) {
    const auto entry = by_tag.find(tag);
    if (entry == by_tag.end()) return {};
    Waiting waiting = std::move(entry->second.waiting);
    by_deadline.erase(entry->second.deadline);
    by_tag.erase(entry);
    return waiting;
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    if (by_deadline.empty()) return std::nullopt;
    return by_deadline.begin()->first;
}

}  // namespace quarnmq::detail
