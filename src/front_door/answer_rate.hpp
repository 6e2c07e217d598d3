// Answers per client address (-Q COUNT/SECONDS): a token bucket of COUNT tokens for each
// address, one token back every SECONDS/COUNT, so an address gets a burst of COUNT, then
// COUNT per SECONDS. A bucket is kept as the time it is full again (its tokens are what
// that time leaves), so a full bucket needs no entry: the table holds only the addresses
// that asked lately, at most max_tracked of them. It decides; the caller keeps the clock
// and refuses. Loop thread only, as admission is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "checks/thread_owner.hpp"
#include "front_door/client_address.hpp"

class AnswerRate {
  public:
    struct Limit {
        uint64_t count;
        uint64_t seconds;
    };
    static constexpr uint64_t max_count = 1000000;
    static constexpr uint64_t max_seconds = 7 * 86400;
    // Addresses with a bucket not yet full, at most; past them a new address goes
    // unbounded until the full buckets have been swept (at most once a second).
    static constexpr size_t max_tracked = 1 << 16;
    static constexpr uint64_t sweep_interval = 1000;  // ms

    // "COUNT/SECONDS", each a whole number from 1 (COUNT to max_count, SECONDS to
    // max_seconds); none for anything else.
    static std::optional<Limit> Parse(std::string_view text);

    explicit AnswerRate(Limit limit);

    // Takes one answer for address at now (ms): 0 when it may be answered, else how many
    // ms until it may.
    uint64_t Take(const ClientAddress& address, uint64_t now);

    // The refusal a WHOIS client gets: "; " and the limit, and when to try again.
    std::string Refusal(uint64_t wait) const;

    const Limit limit;

  private:
    void Sweep(uint64_t now_us);

    const quarn::ThreadOwner owner_;
    const uint64_t interval_us_;  // one token's refill
    const uint64_t span_us_;      // a bucket's whole refill: COUNT tokens
    std::unordered_map<ClientAddress, uint64_t, ClientAddressHash> full_at_;  // µs
    uint64_t swept_at_ = 0;                                                   // µs
};
