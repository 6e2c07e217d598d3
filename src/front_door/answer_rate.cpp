/*
 * Limits how often an address is answered by storing, for each, the time at which its bucket is
 * full again. Parse reads the limit and the constructor scales it to microseconds; Take then moves
 * an address's time forward, or returns a wait in milliseconds, the unit Refusal takes. Sweep runs
 * from Take once the table is at its bound.
 */
#include "front_door/answer_rate.hpp"

#include <algorithm>
#include <charconv>

namespace {

constexpr const char* answer_rate_rule = "answer rate: the loop thread only, as admission";

std::optional<uint64_t> whole_number(std::string_view text, uint64_t most) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > most)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<AnswerRate::Limit> AnswerRate::Parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto count = whole_number(text.substr(0, slash), max_count);
    const auto seconds = whole_number(text.substr(slash + 1), max_seconds);
    if (!count || !seconds) return std::nullopt;
    return Limit{*count, *seconds};
}

AnswerRate::AnswerRate(Limit limit_)
    : limit{limit_},
      interval_us_{std::max<uint64_t>(1, limit_.seconds * 1000000 / limit_.count)},
      span_us_{interval_us_ * limit_.count} {}

uint64_t AnswerRate::Take(const ClientAddress& address, uint64_t now) {
    QUARN_CHECK_THREAD(owner_, answer_rate_rule);
    const uint64_t now_us = now * 1000;
    auto found = full_at_.find(address);
    const uint64_t from = found == full_at_.end() ? now_us : std::max(found->second, now_us);
    // With 10/60 the interval is 6 s and the span 60 s: ten takes at once reach 60 s, which
    // passes; an eleventh would reach 66 s, so it waits 6000 ms.
    const uint64_t full_at = from + interval_us_;
    // Over the rate while the bucket would need more than its whole refill to be full.
    if (full_at - now_us > span_us_) return (full_at - span_us_ - now_us + 999) / 1000;
    // A refusal has returned before this, leaving the entry as it was, so asking too soon does not
    // lengthen the wait.
    if (found != full_at_.end()) {
        found->second = full_at;
        return 0;
    }
    if (full_at_.size() >= max_tracked) Sweep(now_us);
    if (full_at_.size() < max_tracked) full_at_.emplace(address, full_at);
    return 0;
}

// Take treats a time that has passed like no entry, so erasing it changes no answer.
void AnswerRate::Sweep(uint64_t now_us) {
    if (now_us < swept_at_ + sweep_interval * 1000) return;
    swept_at_ = now_us;
    for (auto it = full_at_.begin(); it != full_at_.end();)
        it = it->second <= now_us ? full_at_.erase(it) : std::next(it);
}

std::string AnswerRate::Refusal(uint64_t wait) const {
    const uint64_t seconds = std::max<uint64_t>(1, (wait + 999) / 1000);
    return "; rate limit: at most " + std::to_string(limit.count) + " answers in " +
           std::to_string(limit.seconds) + " s for one address; try again in " +
           std::to_string(seconds) + " s";
}
