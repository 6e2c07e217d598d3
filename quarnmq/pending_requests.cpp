#include "quarnmq/detail/pending_requests.hpp"

namespace quarnmq::detail {

size_t Outgoing::bytes() const {
    size_t total = 0;
    for (const std::string& frame : frames) total += frame.size();
    return total;
}

bool PendingRequests::add(const std::string& tag, Waiting& waiting, Outgoing outgoing,
                          Clock::time_point deadline) {
    const auto [entry, added] = by_tag_.try_emplace(tag);
    if (!added) return false;
    entry->second.waiting = std::move(waiting);
    entry->second.outgoing = std::move(outgoing);
    entry->second.deadline = by_deadline_.emplace(deadline, tag);
    if (entry->second.outgoing.held)
        count_held(entry->second.outgoing, true);
    else
        count_on_wire(entry->second.outgoing, true);
    return true;
}

Waiting PendingRequests::take(const std::string& tag) {
    const auto entry = by_tag_.find(tag);
    if (entry == by_tag_.end()) return {};
    Waiting waiting = std::move(entry->second.waiting);
    if (entry->second.outgoing.held)
        count_held(entry->second.outgoing, false);
    else
        count_on_wire(entry->second.outgoing, false);
    by_deadline_.erase(entry->second.deadline);
    by_tag_.erase(entry);
    return waiting;
}

const Outgoing* PendingRequests::held(const std::string& tag, int64_t connection) const {
    const auto entry = by_tag_.find(tag);
    if (entry == by_tag_.end()) return nullptr;
    const Outgoing& outgoing = entry->second.outgoing;
    return outgoing.held && outgoing.connection == connection ? &outgoing : nullptr;
}

void PendingRequests::sent(const std::string& tag) {
    const auto entry = by_tag_.find(tag);
    if (entry == by_tag_.end() || !entry->second.outgoing.held) return;
    count_held(entry->second.outgoing, false);
    entry->second.outgoing.held = false;
    count_on_wire(entry->second.outgoing, true);
}

void PendingRequests::count_held(const Outgoing& outgoing, bool in) {
    const size_t bytes = outgoing.bytes();
    if (in) {
        ++held_count_;
        held_bytes_ += bytes;
    } else {
        --held_count_;
        held_bytes_ -= bytes;
    }
}

void PendingRequests::count_on_wire(const Outgoing& outgoing, bool in) {
    if (in) {
        ++on_wire_[outgoing.connection];
        return;
    }
    const auto count = on_wire_.find(outgoing.connection);
    if (count != on_wire_.end() && --count->second == 0) on_wire_.erase(count);
}

size_t PendingRequests::on_wire(int64_t connection) const {
    const auto count = on_wire_.find(connection);
    return count == on_wire_.end() ? 0 : count->second;
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    if (by_deadline_.empty()) return std::nullopt;
    return by_deadline_.begin()->first;
}

}  // namespace quarnmq::detail
