// A token bucket on a clock in ms: at most Burst tokens, one back every Refill ms. A full
// bucket starts refilling at the take that leaves it, so idle time stores no more than
// Burst. The bounds are the type's, so that one per address costs two words. The caller
// keeps the clock; any thread, one at a time.
#pragma once

#include <algorithm>
#include <cstdint>

template <uint64_t Burst, uint64_t Refill>
class TokenBucket {
    static_assert(Burst > 0 && Refill > 0, "a bucket that never gives or never refills");

  public:
    static constexpr uint64_t burst = Burst;
    static constexpr uint64_t refill = Refill;

    // Takes one token at now; false, taking nothing, when none is left.
    bool Take(uint64_t now) {
        Fill(now);
        if (tokens_ == 0) return false;
        if (tokens_-- == Burst) at_ = now;
        return true;
    }

    // The tokens there are at now.
    uint64_t tokens(uint64_t now) {
        Fill(now);
        return tokens_;
    }

  private:
    // Whole refills only: the part of one that has run stays counted from at_.
    void Fill(uint64_t now) {
        if (tokens_ >= Burst || now <= at_) return;
        const uint64_t gained = (now - at_) / Refill;
        tokens_ = std::min(Burst, tokens_ + gained);
        at_ += gained * Refill;
    }

    uint64_t tokens_ = Burst;
    uint64_t at_ = 0;  // when the refill under way began counting
};
