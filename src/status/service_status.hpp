// What the server has done since it started and how its daemon link stands, for the
// operator: one summary line, sent to the service manager as STATUS= (at most once per
// status_interval, and only after something changed, so nothing wakes at idle; a change of
// the daemon link while serving at once) and written to the log on SIGUSR1. Loop thread only: every
// counter is a plain number that the loop thread alone touches; the daemon link's changes reach it
// through Loop::post.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "checks/thread_owner.hpp"
#include "quarnmq/quarnmq.hpp"
#include "status/answer_tally.hpp"
#include "status/histogram.hpp"

namespace uvlite {
class Loop;
class Timer;
}  // namespace uvlite

struct ServiceCounters {
    uint64_t connections = 0;      // accepted
    uint64_t queries = 0;          // sent to the daemon
    uint64_t with_records = 0;     // answers that show at least one entry
    uint64_t without_records = 0;  // answers that the daemon gave no entry for
    uint64_t daemon_failures = 0;  // answers without the daemon's reply: it failed...
    uint64_t daemon_timeouts = 0;  // ... or did not answer in time
    uint64_t failed_answers = 0;   // the daemon's reply could not be read whole
    uint64_t empty_answers = 0;    // nothing to send: the connection closed without a byte
    uint64_t refused = 0;          // connections refused by the per-address rules (Admission)
    uint64_t evicted = 0;          // connections closed to make room for others
    uint64_t header_refused = 0;   // trusted connections without a sound PROXY header
    uint64_t over_rate = 0;        // queries refused for their address's answer rate (-Q)
};

class ServiceStatus {
  public:
    static constexpr std::chrono::milliseconds status_interval{1000};

    // On the loop's thread. Sends nothing unless a service manager listens.
    explicit ServiceStatus(std::shared_ptr<uvlite::Loop> loop);
    ~ServiceStatus();

    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    // To be changed by the loop thread, which then calls Changed().
    ServiceCounters& counters();
    void Changed();
    // The lookups' outcomes and times for the metrics (the lookup log counts them); not in
    // the status line.
    AnswerTally& answers();
    // A names-to-owners request had its reply after seconds, for the metrics.
    void RoundTrip(double seconds);
    const Histogram& round_trip() const;
    // Whether the daemon link is up now, as the status line says.
    bool link_up() const;
    // When the process started, seconds since the epoch.
    double start_time() const { return start_time_; }

    // The daemon link changed; event orders the changes (the library's number); reason
    // says why a refused link was refused.
    void LinkChanged(quarnmq::LinkState state, uint64_t event, std::string reason = {});
    // Whether the daemon link has been up from the loop time since (ms) until now: a
    // request that failed meanwhile failed on a live link (a time-out), not for want of one.
    bool LinkUpThroughout(uint64_t since) const;
    // Runs then once the daemon link is up: at once if it is, else when it comes up.
    void WhenLinkUp(std::function<void()> then);

    // The listener listens: READY=1 with the first status line.
    void Ready(std::string serving);
    // A stop has begun: STOPPING=1 and a status line saying so.
    void Stopping();

    // "serving WHAT; daemon up; 3 connections, 3 queries (...)"; with the log lines that
    // the console dropped.
    std::string Summary() const;

  private:
    // head: what goes before the STATUS= line (READY=1, STOPPING=1), each with its LF.
    void Send(const char* head = "");

    const quarn::ThreadOwner owner_;
    const std::shared_ptr<uvlite::Loop> loop_;
    const bool listening_;                  // a service manager takes the status
    std::shared_ptr<uvlite::Timer> timer_;  // the next status, while one is due
    bool due_ = false;
    std::chrono::steady_clock::time_point last_sent_{};
    ServiceCounters counters_;
    AnswerTally answers_;
    Histogram round_trip_;
    const double start_time_;
    std::string serving_;
    std::string state_ = "starting";
    quarnmq::LinkState link_ = quarnmq::LinkState::down;
    std::string link_refusal_;  // the daemon's reason, as the log shows text from outside
    // Since when the link is up, or since when it is not (the start while it never came
    // up): a lost link that then stops answering stays down since its loss.
    std::time_t link_since_;
    // The loop time (ms) when the link was last seen not up: at the start, then at every
    // change that leaves or reaches up.
    uint64_t link_unsettled_at_;
    uint64_t link_event_ = 0;
    std::function<void()> link_up_waiter_;
};
