/*
 * Turns a stream of shed connections into a bounded number of log lines. Shed either returns a
 * line at once or adds to counts kept per address or, with the table full, in one shared bucket;
 * Due later turns those counts into a summary and sets the time of the next. Both consult and
 * extend the same table of recently named addresses, which is what holds an address to one line
 * per interval.
 */
#include "front_door/shed_log.hpp"

#include <algorithm>
#include <utility>

#include "console/log_text.hpp"

std::string ShedLog::Counts::text() const {
    std::string text = std::to_string(refused) + " refused, " + std::to_string(evicted) +
                       " evicted";
    if (over_rate != 0) text += ", " + std::to_string(over_rate) + " over the answer rate";
    return text;
}

std::string ShedLog::Line(const ClientAddress& address, const Counts& counts) {
    return "shed " + log_text(address.text()) + ": " + counts.text() + ", " +
           std::to_string(counts.open) + " open";
}

std::optional<std::string> ShedLog::Shed(const ClientAddress& address, Kind kind, size_t open,
                                         uint64_t now) {
    auto quiet = quiet_until_.find(address);
    const bool told = quiet != quiet_until_.end() && now < quiet->second;
    auto counted = pending_.find(address);
    // Take comes last so that a token is spent only on a line that is written. An address with
    // counts already pending isn't told at once, since that line would leave its earlier sheds
    // out.
    if (!told && counted == pending_.end() && at_once_.Take(now)) {
        Counts counts;
        counts.add(kind, open);
        quiet_until_[address] = now + report_interval;
        return Line(address, counts);
    }
    // Must run before the counts below change: next_due() is 0 only while nothing waits, so the
    // first count alone starts the interval and later ones don't push it back.
    if (!next_due()) summary_at_ = now + report_interval;
    if (counted != pending_.end()) {
        counted->second.add(kind, open);
    } else if (pending_.size() < max_counted) {
        pending_[address].add(kind, open);
    } else {
        others_.add(kind, open);
        others_overflow_ = true;
    }
    return std::nullopt;
}

std::vector<std::string> ShedLog::Due(uint64_t now) {
    std::vector<std::string> lines;
    if (!next_due() || now < summary_at_) return lines;
    for (auto it = quiet_until_.begin(); it != quiet_until_.end();)
        it = now >= it->second ? quiet_until_.erase(it) : std::next(it);
    // The most shed first; an address told about within the interval waits for the next.
    std::vector<std::pair<uint64_t, ClientAddress>> ranked;
    for (const auto& [address, counts] : pending_)
        if (quiet_until_.count(address) == 0)
            ranked.emplace_back(counts.total(), address);
    const size_t named = std::min(summary_top, ranked.size());
    // Equal totals are ordered by address text, so the hash table's order doesn't decide who is
    // named.
    std::partial_sort(
        ranked.begin(), ranked.begin() + named, ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second.text() < b.second.text();
        });
    for (size_t i = 0; i < named; ++i) {
        const ClientAddress& address = ranked[i].second;
        lines.push_back(Line(address, pending_[address]));
        quiet_until_[address] = now + report_interval;
        pending_.erase(address);
    }
    // Everyone else's counts in one line, the waiting addresses' too, as they were.
    Counts rest = std::exchange(others_, {});
    const bool overflow = std::exchange(others_overflow_, false);
    uint64_t addresses = 0;
    // Addresses still quiet keep their counts for a later summary: one told at 5000 is quiet until
    // 15000, so a summary at 14000 passes it over and the one at 24000 can name it.
    for (const auto& [address, counts] : pending_) {
        if (quiet_until_.count(address) != 0) continue;
        rest.add(counts);
        ++addresses;
    }
    for (auto it = pending_.begin(); it != pending_.end();)
        it = quiet_until_.count(it->first) == 0 ? pending_.erase(it) : std::next(it);
    if (rest.any())
        lines.push_back("shed from " + std::string{overflow ? "more than " : ""} +
                        std::to_string(addresses) +
                        " other addresses: " + rest.text());
    summary_at_ = now + report_interval;
    return lines;
}
