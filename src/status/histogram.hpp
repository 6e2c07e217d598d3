// A histogram of durations as the metrics expose them: a count per upper bound (seconds),
// the sum and the count of every observation. Plain numbers, for one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Histogram {
  public:
    // From a daemon's round trip over a local socket up to the longest a lookup waits.
    static constexpr std::array<double, 17> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                      0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                      1,      2.5,     5,      10,    20};

    void Observe(double seconds) {
        size_t bucket = 0;
        while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
        ++in_bucket_[bucket];
        sum_ += seconds;
    }
    // Observations up to bounds[bucket] (bucket bounds.size(): all).
    uint64_t cumulative(size_t bucket) const {
        uint64_t total = 0;
        for (size_t i = 0; i <= bucket; ++i) total += in_bucket_[i];
        return total;
    }
    uint64_t count() const { return cumulative(bounds.size()); }
    double sum() const { return sum_; }

  private:
    std::array<uint64_t, bounds.size() + 1> in_bucket_{};  // the last past every bound
    double sum_ = 0;
};
