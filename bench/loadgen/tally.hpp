// What a run measured: latencies of correct answers and failures by kind.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace loadgen {

// Collects request outcomes and turns them into a JSON report. An outcome enters a Tally as a
// latency or as a count under its Failure kind; tallies can be merged, and summarize sorts the
// latencies before percentile reads them. Nothing here locks, so threads sharing a Tally must
// synchronise themselves.
enum class Failure { connect, reset, timeout, mismatch };
// Indexed by the value of Failure, so both lists must keep the same order; the length also sizes
// Tally::failures.
constexpr std::array<const char*, 4> failure_names = {"connect", "reset", "timeout", "mismatch"};

struct Tally {
    std::vector<uint32_t> latencies_us;  // one per correct answer
    std::array<uint64_t, failure_names.size()> failures{};

    void add_success(uint64_t latency_us) {
        // Clamped before narrowing: a latency past 32 bits (about 71 minutes) is stored as the
        // maximum instead of wrapping to a small one.
        latencies_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(latency_us, UINT32_MAX)));
    }
    void add_failure(Failure kind) { ++failures[static_cast<size_t>(kind)]; }

    uint64_t ok() const { return latencies_us.size(); }
    uint64_t failed() const {
        uint64_t total = 0;
        for (auto count : failures) total += count;
        return total;
    }
    uint64_t completed() const { return ok() + failed(); }

    void merge(const Tally& other) {
        // Appending leaves the latencies unsorted, even if both sides were sorted.
        latencies_us.insert(latencies_us.end(), other.latencies_us.begin(),
                            other.latencies_us.end());
        for (size_t i = 0; i < failures.size(); ++i) failures[i] += other.failures[i];
    }
};

// Nearest-rank percentile of sorted samples; 0 when there are none.
inline uint32_t percentile(const std::vector<uint32_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    // With 10 samples, 0.50 gives rank 5, sorted[4]; 0.99 gives ceil(9.9) = 10, the largest.
    auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    // A fraction of 0 would give rank 0, and rank - 1 would wrap round.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// The summary of a load run; sorts the latencies in place.
inline nlohmann::json summarize(Tally& tally, double seconds, bool capped) {
    auto& lat = tally.latencies_us;
    // Both percentile and lat.back() as the maximum rely on this order.
    std::sort(lat.begin(), lat.end());
    nlohmann::json errors = nlohmann::json::object();
    for (size_t i = 0; i < failure_names.size(); ++i) errors[failure_names[i]] = tally.failures[i];
    // Failures count towards completed but not qps, which is 0 when no time has passed.
    return {
        {"mode", "load"},
        {"completed", tally.completed()},
        {"ok", tally.ok()},
        {"errors", errors},
        {"error_total", tally.failed()},
        {"seconds", seconds},
        {"qps", seconds > 0 ? static_cast<double>(tally.ok()) / seconds : 0.0},
        {"latency_us",
         {{"p50", percentile(lat, 0.50)},
          {"p90", percentile(lat, 0.90)},
          {"p99", percentile(lat, 0.99)},
          {"max", lat.empty() ? 0 : lat.back()}}},
        {"capped", capped},
    };
}

}  // namespace loadgen
