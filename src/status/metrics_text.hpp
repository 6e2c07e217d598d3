// The server's figures in the text exposition format of the metrics scrapers (version
// 0.0.4): every name under "quarn_" but the process's start time, each with its HELP and
// TYPE. A pure function of the figures, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/answer_tally.hpp"
#include "status/service_status.hpp"

inline constexpr std::string_view metrics_media_type = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsFigures {
    ServiceCounters counters;
    AnswerTally answers;
    Histogram daemon_round_trip;  // of the names-to-owners requests that had a reply
    quarnmq::RequestCounts daemon_requests;  // held for the link, sent again after a loss
    bool daemon_link_up = false;
    double start_time = 0;            // seconds since the epoch
    size_t whois_open = 0;            // connections open on port 43 ...
    size_t whois_arriving = 0;        // ... of which not yet named
    size_t held_bytes = 0;            // of blocks held back at the query cap
    std::optional<size_t> rdap_open;  // connections open on the RDAP listeners, with -R
    uint64_t log_lines_dropped = 0;
};

std::string metrics_text(const MetricsFigures& figures);
