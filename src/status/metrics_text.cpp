#include "status/metrics_text.hpp"

#include <charconv>

namespace {

void head(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// name{labels} value; labels as `a="b",c="d"` or empty, our own words only.
// A count as it is; a fraction in the shortest decimals that read back the same, never
// in exponent form (a bucket's le reads "0.0005").
std::string number(uint64_t value) {
    return std::to_string(value);
}
std::string number(double value) {
    char digits[400];  // room for any double in fixed form
    return {digits,
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr};
}

template <typename Number>
void sample(std::string& text, std::string_view name, std::string_view labels, Number value) {
    text += name;
    if (!labels.empty()) {
        text += '{';
        text += labels;
        text += '}';
    }
    text += ' ';
    text += number(value);
    text += '\n';
}

std::string label(std::string_view name, std::string_view value) {
    return std::string{name} + "=\"" + std::string{value} + '"';
}

// name's _bucket, _sum and _count samples; labels as sample takes them.
void histogram(std::string& text, const std::string& name, const std::string& labels,
               const Histogram& observed) {
    const std::string before = labels.empty() ? labels : labels + ',';
    for (size_t b = 0; b <= Histogram::bounds.size(); ++b) {
        const std::string bound =
            b < Histogram::bounds.size() ? number(Histogram::bounds[b]) : "+Inf";
        sample(text, name + "_bucket", before + label("le", bound), observed.cumulative(b));
    }
    sample(text, name + "_sum", labels, observed.sum());
    sample(text, name + "_count", labels, observed.count());
}

void answers(std::string& text, const AnswerTally& tally) {
    head(text, "quarn_answers_total", "counter", "Lookups answered, by front end and outcome.");
    for (size_t e = 0; e < AnswerTally::front_ends.size(); ++e)
        for (size_t k = 0; k < AnswerTally::outcomes.size(); ++k)
            sample(text, "quarn_answers_total",
                   label("front_end", AnswerTally::front_ends[e]) + ',' +
                       label("kind", AnswerTally::outcomes[k]),
                   tally.answers(e, k));
    head(text, "quarn_answer_seconds", "histogram",
         "Time from a lookup's intake to its answer written, by front end.");
    for (size_t e = 0; e < AnswerTally::front_ends.size(); ++e)
        histogram(text, "quarn_answer_seconds", label("front_end", AnswerTally::front_ends[e]),
                  tally.answer_time(e));
}

}  // namespace

std::string metrics_text(const MetricsFigures& figures) {
    const ServiceCounters& c = figures.counters;
    std::string text;
    answers(text, figures.answers);
    head(text, "quarn_daemon_link_up", "gauge",
         "1 while the link to the name-service daemon is up, else 0.");
    sample(text, "quarn_daemon_link_up", "", uint64_t{figures.daemon_link_up});
    head(text, "quarn_daemon_round_trip_seconds", "histogram",
         "Time from a names-to-owners request to the daemon's reply, as the server sees it.");
    histogram(text, "quarn_daemon_round_trip_seconds", "", figures.daemon_round_trip);
    head(text, "quarn_daemon_requests_held", "gauge",
         "Requests to the daemon held now, waiting for the link to come up.");
    sample(text, "quarn_daemon_requests_held", "", figures.daemon_requests.held_now);
    head(text, "quarn_daemon_requests_held_total", "counter",
         "Requests to the daemon held as they came, for want of a live link.");
    sample(text, "quarn_daemon_requests_held_total", "", figures.daemon_requests.held);
    head(text, "quarn_daemon_requests_sent_again_total", "counter",
         "Requests to the daemon lost with a link and sent once more on the next.");
    sample(text, "quarn_daemon_requests_sent_again_total", "", figures.daemon_requests.sent_again);
    head(text, "quarn_daemon_queries_total", "counter",
         "WHOIS queries sent to the name-service daemon.");
    sample(text, "quarn_daemon_queries_total", "", c.queries);
    head(text, "quarn_connections_accepted_total", "counter", "WHOIS connections accepted.");
    sample(text, "quarn_connections_accepted_total", "", c.connections);
    head(text, "quarn_connections_open", "gauge", "Connections open now, by front end.");
    sample(text, "quarn_connections_open", label("front_end", "whois"), figures.whois_open);
    if (figures.rdap_open)
        sample(text, "quarn_connections_open", label("front_end", "rdap"), *figures.rdap_open);
    head(text, "quarn_connections_arriving", "gauge",
         "WHOIS connections accepted and not yet named by their address.");
    sample(text, "quarn_connections_arriving", "", figures.whois_arriving);
    head(text, "quarn_held_bytes", "gauge",
         "Bytes of WHOIS queries held back at the query cap, waiting for room.");
    sample(text, "quarn_held_bytes", "", figures.held_bytes);
    head(text, "quarn_connections_shed_total", "counter",
         "WHOIS connections closed unanswered, by reason: no room for them, evicted to make "
         "room, a PROXY header refused, over their address's answer rate.");
    sample(text, "quarn_connections_shed_total", label("reason", "no_room"), c.refused);
    sample(text, "quarn_connections_shed_total", label("reason", "evicted"), c.evicted);
    sample(text, "quarn_connections_shed_total", label("reason", "proxy_header"), c.header_refused);
    sample(text, "quarn_connections_shed_total", label("reason", "over_rate"), c.over_rate);
    head(text, "quarn_log_lines_dropped_total", "counter",
         "Log lines dropped because the log could not take them.");
    sample(text, "quarn_log_lines_dropped_total", "", figures.log_lines_dropped);
    head(text, "process_start_time_seconds", "gauge",
         "Start time of the process since the epoch, in seconds.");
    sample(text, "process_start_time_seconds", "", figures.start_time);
    return text;
}
