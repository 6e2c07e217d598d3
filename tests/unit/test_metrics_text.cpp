// The metrics text without the network: each family once with its HELP and TYPE, every
// sample line well formed, the answers by front end and outcome, the histograms'
// cumulative buckets, and the figures where they belong.
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "status/answer_tally.hpp"
#include "status/histogram.hpp"
#include "status/metrics_text.hpp"

namespace {

bool is_name(std::string_view text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == text.npos;
}

// Whether labels is `a="b"` or several, split by commas (values without quotes in them).
bool are_labels(std::string_view labels) {
    while (true) {
        const size_t equals = labels.find("=\"");
        if (equals == labels.npos || !is_name(labels.substr(0, equals))) return false;
        const size_t close = labels.find('"', equals + 2);
        if (close == labels.npos) return false;
        labels.remove_prefix(close + 1);
        if (labels.empty()) return true;
        if (labels.front() != ',') return false;
        labels.remove_prefix(1);
    }
}

// Whether value is a whole number or a decimal fraction, or +Inf.
bool is_value(const std::string& value) {
    if (value.empty()) return false;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    return *end == '\0';
}

// Every sample of text by "name{labels}", checking the lines' form on the way: a family's
// HELP and TYPE once each, samples as name, labels in braces, a space and the value.
std::map<std::string, std::string> samples_of(const std::string& text) {
    std::map<std::string, std::string> found;
    std::set<std::string> described;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const size_t end = line.find(' ', 7);
            EXPECT_NE(end, line.npos) << line;
            EXPECT_TRUE(is_name(line.substr(7, end - 7))) << line;
            EXPECT_TRUE(described.insert(line.substr(0, end)).second) << "twice: " << line;
            continue;
        }
        const size_t space = line.rfind(' ');
        EXPECT_NE(space, line.npos) << line;
        if (space == line.npos) continue;
        const std::string key = line.substr(0, space);
        const size_t brace = key.find('{');
        EXPECT_TRUE(is_name(key.substr(0, brace))) << line;
        const bool labelled = brace != key.npos;
        EXPECT_TRUE(!labelled || (key.back() == '}' && are_labels(std::string_view{key}.substr(
                                                           brace + 1, key.size() - brace - 2))))
            << line;
        EXPECT_TRUE(is_value(line.substr(space + 1))) << line;
        EXPECT_TRUE(found.emplace(key, line.substr(space + 1)).second) << "twice: " << line;
    }
    EXPECT_EQ(text.back(), '\n');
    return found;
}

TEST(MetricsTextTest, HistogramBucketsAreCumulative) {
    Histogram time;
    for (double seconds : {0.0, 0.0005, 0.0006, 0.005, 0.999, 1.0, 60.0}) time.Observe(seconds);
    EXPECT_EQ(time.cumulative(0), 1u);
    EXPECT_EQ(time.cumulative(2), 2u);  // a bound holds what equals it: up to 0.0005 s
    EXPECT_EQ(time.cumulative(3), 3u);
    EXPECT_EQ(time.cumulative(5), 4u);   // up to 0.005 s
    EXPECT_EQ(time.cumulative(12), 6u);  // up to 1 s
    EXPECT_EQ(time.cumulative(Histogram::bounds.size() - 1), 6u);
    EXPECT_EQ(time.count(), 7u);
    EXPECT_DOUBLE_EQ(time.sum(), 62.0051);
}

TEST(MetricsTextTest, AnswersCountByFrontEndAndOutcome) {
    MetricsFigures figures;
    figures.answers.Count("whois", "with_records", 3);
    figures.answers.Count("whois", "with_records", 30);
    figures.answers.Count("rdap", "over_rate", 0);
    figures.answers.Count("rdap", "no_such_outcome", 0);  // counted nowhere
    figures.answers.Count("gopher", "with_records", 0);
    const auto samples = samples_of(metrics_text(figures));
    EXPECT_EQ(samples.at(R"(quarn_answers_total{front_end="whois",kind="with_records"})"), "2");
    EXPECT_EQ(samples.at(R"(quarn_answers_total{front_end="rdap",kind="over_rate"})"), "1");
    EXPECT_EQ(samples.at(R"(quarn_answers_total{front_end="rdap",kind="with_records"})"), "0");
    EXPECT_EQ(samples.at(R"(quarn_answer_seconds_bucket{front_end="whois",le="0.005"})"), "1");
    EXPECT_EQ(samples.at(R"(quarn_answer_seconds_bucket{front_end="whois",le="0.05"})"), "2");
    EXPECT_EQ(samples.at(R"(quarn_answer_seconds_bucket{front_end="whois",le="+Inf"})"), "2");
    EXPECT_EQ(samples.at(R"(quarn_answer_seconds_count{front_end="rdap"})"), "1");
    EXPECT_EQ(samples.at(R"(quarn_answer_seconds_sum{front_end="whois"})"), "0.033");
    size_t answer_lines = 0;
    for (const auto& [key, value] : samples)
        answer_lines += key.rfind("quarn_answers_total{", 0) == 0;
    EXPECT_EQ(answer_lines, AnswerTally::front_ends.size() * AnswerTally::outcomes.size());
}

TEST(MetricsTextTest, EachFigureHasItsSample) {
    MetricsFigures figures;
    figures.counters.connections = 7;
    figures.counters.queries = 6;
    figures.counters.refused = 1;
    figures.counters.evicted = 2;
    figures.counters.header_refused = 3;
    figures.counters.over_rate = 4;
    figures.daemon_link_up = true;
    figures.start_time = 1799000000.5;
    figures.whois_open = 5;
    figures.whois_arriving = 1;
    figures.held_bytes = 512;
    figures.log_lines_dropped = 9;
    figures.daemon_round_trip.Observe(0.0007);
    figures.daemon_requests = {11, 12, 13};
    auto samples = samples_of(metrics_text(figures));
    EXPECT_EQ(samples.count(R"(quarn_connections_open{front_end="rdap"})"), 0u);  // no -R
    const std::map<std::string, std::string> expected = {
        {"quarn_daemon_link_up", "1"},
        {"quarn_connections_accepted_total", "7"},
        {"quarn_daemon_queries_total", "6"},
        {R"(quarn_connections_open{front_end="whois"})", "5"},
        {"quarn_connections_arriving", "1"},
        {"quarn_held_bytes", "512"},
        {R"(quarn_connections_shed_total{reason="no_room"})", "1"},
        {R"(quarn_connections_shed_total{reason="evicted"})", "2"},
        {R"(quarn_connections_shed_total{reason="proxy_header"})", "3"},
        {R"(quarn_connections_shed_total{reason="over_rate"})", "4"},
        {"quarn_log_lines_dropped_total", "9"},
        {"process_start_time_seconds", "1799000000.5"},
        {R"(quarn_daemon_round_trip_seconds_bucket{le="0.0005"})", "0"},
        {R"(quarn_daemon_round_trip_seconds_bucket{le="0.001"})", "1"},
        {R"(quarn_daemon_round_trip_seconds_bucket{le="+Inf"})", "1"},
        {"quarn_daemon_round_trip_seconds_count", "1"},
        {"quarn_daemon_round_trip_seconds_sum", "0.0007"},
        {"quarn_daemon_requests_held_total", "11"},
        {"quarn_daemon_requests_sent_again_total", "12"},
        {"quarn_daemon_requests_held", "13"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(samples[key], value) << key;
    figures.daemon_link_up = false;
    figures.rdap_open = 3;
    samples = samples_of(metrics_text(figures));
    EXPECT_EQ(samples["quarn_daemon_link_up"], "0");
    EXPECT_EQ(samples[R"(quarn_connections_open{front_end="rdap"})"], "3");
}

}  // namespace
