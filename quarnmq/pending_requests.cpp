#include "quarnmq/pending_requests.hpp"

namespace quarnmq::detail {

bool PendingRequests::add(const std::string& tag, std::unique_ptr<ReplyCallback>& callback,
                          Clock::time_point deadline) {
    const auto [entry, added] = by_tag.try_emplace(tag);
    if (!added) return false;
    entry->second.callback = std::move(callback);
    entry->second.deadline = by_deadline.emplace(deadline, tag);
    return true;
}

std::unique_ptr<ReplyCallback> PendingRequests::take(const std::string& tag) {
    const auto entry = by_tag.find(tag);
    if (entry == by_tag.end()) return nullptr;
    std::unique_ptr<ReplyCallback> callback = std::move(entry->second.callback);
    by_deadline.erase(entry->second.deadline);
    by_tag.erase(entry);
    return callback;
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    if (by_deadline.empty()) return std::nullopt;
    return by_deadline.begin()->first;
}

}  // namespace quarnmq::detail
