// The log of connections shed for room (refused or evicted), bounded in total whatever
// the number of addresses: the first shed of an address is told at once, as long as the
// lines told at once stay within a small rate; the rest are counted and summed up once
// per report_interval: the addresses that shed most, one line each, and one line for all
// the others. An address gets at most one line per interval. It keeps the counts of at
// most max_counted addresses between two summaries; past them, counts go to the others'
// line. It decides what to write and when; the caller writes and keeps the clock. Loop
// thread only, like admission, which owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "front_door/client_address.hpp"
#include "front_door/token_bucket.hpp"

class ShedLog {
  public:
    // The shortest time between two lines about one address, and between two summaries, ms.
    static constexpr uint64_t report_interval = 10000;
    // Lines told at once: at most burst together, one more every at_once_refill ms.
    static constexpr uint64_t at_once_burst = 3;
    static constexpr uint64_t at_once_refill = 1000;
    // Addresses named in one summary; the rest share its last line.
    static constexpr size_t summary_top = 3;
    static constexpr size_t max_counted = 4096;

    // What befell a connection: closed at once for want of room, closed to make room for
    // another, or its query refused for its address's answer rate (-Q).
    enum class Kind { refused, evicted, over_rate };

    // One connection of address shed at now (ms); open: the address's connections left.
    // Returns the line to write now, if any.
    std::optional<std::string> Shed(const ClientAddress& address, Kind kind, size_t open,
                                    uint64_t now);
    // The summary lines due at now; none before next_due().
    std::vector<std::string> Due(uint64_t now);
    // When Due has something to write; 0 when nothing waits.
    uint64_t next_due() const { return pending_.empty() && !others_.any() ? 0 : summary_at_; }

  private:
    struct Counts {
        uint64_t refused = 0;
        uint64_t evicted = 0;
        uint64_t over_rate = 0;
        size_t open = 0;  // as of its last shed
        uint64_t total() const { return refused + evicted + over_rate; }
        bool any() const { return total() != 0; }
        void add(Kind kind, size_t open_now) {
            ++(kind == Kind::refused ? refused : kind == Kind::evicted ? evicted : over_rate);
            open = open_now;
        }
        void add(const Counts& other) {
            refused += other.refused;
            evicted += other.evicted;
            over_rate += other.over_rate;
        }
        // "R refused, E evicted", and ", Q over the answer rate" when there are such.
        std::string text() const;
    };
    static std::string Line(const ClientAddress& address, const Counts& counts);

    std::unordered_map<ClientAddress, Counts, ClientAddressHash> pending_;
    Counts others_;
    bool others_overflow_ = false;  // counts past max_counted since the last summary
    // Addresses told about within the interval, until when: only those told at once or
    // named in a summary, so a few per interval.
    std::unordered_map<ClientAddress, uint64_t, ClientAddressHash> quiet_until_;
    uint64_t summary_at_ = 0;
    TokenBucket<at_once_burst, at_once_refill> at_once_;
};
