#include "status/service_status.hpp"

#include <utility>

#include "console/console_line.hpp"
#include "console/log_text.hpp"
#include "service/notify.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/timer.hpp"

namespace {

constexpr const char* status_rule =
    "service status: the loop thread only; the daemon link's changes come through Loop::post";

// The status line is one line of a few hundred bytes; the log has the reason whole.
constexpr size_t max_refusal_text = 200;

double seconds_since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utc_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

ServiceStatus::ServiceStatus(std::shared_ptr<uvlite::Loop> loop)
    : loop_{std::move(loop)},
      listening_{service_manager_listens()},
      start_time_{seconds_since_epoch()},
      link_since_{std::time(nullptr)},
      link_unsettled_at_{uv_now(loop_->raw())} {
    if (!listening_) return;
    timer_ = uvlite::Timer::create(loop_);
    timer_->fault_policy(uvlite::FaultPolicy::keep);  // a status that fails once still goes
    timer_->on_timeout([this](uvlite::Timer&) {
        due_ = false;
        Send();
    });
    timer_->unref();  // a status still due never keeps the loop running
}

ServiceStatus::~ServiceStatus() {
    if (timer_) timer_->close();
}

ServiceCounters& ServiceStatus::counters() {
    QUARN_CHECK_THREAD(owner_, status_rule);
    return counters_;
}

AnswerTally& ServiceStatus::answers() {
    QUARN_CHECK_THREAD(owner_, status_rule);
    return answers_;
}

void ServiceStatus::RoundTrip(double seconds) {
    QUARN_CHECK_THREAD(owner_, status_rule);
    round_trip_.Observe(seconds);
}

const Histogram& ServiceStatus::round_trip() const {
    QUARN_CHECK_THREAD(owner_, status_rule);
    return round_trip_;
}

bool ServiceStatus::link_up() const {
    QUARN_CHECK_THREAD(owner_, status_rule);
    return link_ == quarnmq::LinkState::up;
}

void ServiceStatus::Changed() {
    QUARN_CHECK_THREAD(owner_, status_rule);
    if (!listening_ || due_) return;
    const auto next = last_sent_ + status_interval;
    const auto now = std::chrono::steady_clock::now();
    timer_->start(next > now ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
                             : std::chrono::milliseconds{0});
    due_ = true;  // once armed: a start that throws leaves the next change to arm it
}

void ServiceStatus::LinkChanged(quarnmq::LinkState state, uint64_t event, std::string reason) {
    QUARN_CHECK_THREAD(owner_, status_rule);
    if (event <= link_event_) return;  // a later change came first
    link_event_ = event;
    const bool up = state == quarnmq::LinkState::up;
    if (up != (link_ == quarnmq::LinkState::up)) link_since_ = std::time(nullptr);
    if (!up || link_ != quarnmq::LinkState::up) link_unsettled_at_ = uv_now(loop_->raw());
    link_ = state;
    link_refusal_ = log_text(reason, max_refusal_text);
    // What an operator watches for: sent at once once serving, not behind the counters'
    // interval (the library's reconnect interval bounds how often it changes).
    if (listening_ && state_ != "starting")
        Send();
    else
        Changed();
    if (up && link_up_waiter_) std::exchange(link_up_waiter_, nullptr)();
}

bool ServiceStatus::LinkUpThroughout(uint64_t since) const {
    QUARN_CHECK_THREAD(owner_, status_rule);
    return link_ == quarnmq::LinkState::up && link_unsettled_at_ < since;
}

void ServiceStatus::WhenLinkUp(std::function<void()> then) {
    QUARN_CHECK_THREAD(owner_, status_rule);
    if (link_ == quarnmq::LinkState::up)
        then();
    else
        link_up_waiter_ = std::move(then);
}

void ServiceStatus::Ready(std::string serving) {
    QUARN_CHECK_THREAD(owner_, status_rule);
    serving_ = std::move(serving);
    state_ = "serving";
    Send("READY=1\n");
}

void ServiceStatus::Stopping() {
    QUARN_CHECK_THREAD(owner_, status_rule);
    state_ = "stopping";
    Send("STOPPING=1\n");
}

void ServiceStatus::Send(const char* head) {
    last_sent_ = std::chrono::steady_clock::now();
    if (listening_) notify_service_manager(head + ("STATUS=" + Summary()));
}

std::string ServiceStatus::Summary() const {
    QUARN_CHECK_THREAD(owner_, status_rule);
    const ServiceCounters& c = counters_;
    const auto n = [](uint64_t value) { return std::to_string(value); };
    std::string link = "daemon up";
    if (link_ == quarnmq::LinkState::down) link = "daemon down since " + utc_time(link_since_);
    if (link_ == quarnmq::LinkState::not_answering)
        link = "daemon not answering since " + utc_time(link_since_);
    if (link_ == quarnmq::LinkState::refused) link = "daemon refused the link: " + link_refusal_;
    return state_ + " " + serving_ + "; " + link + "; " + n(c.connections) + " connections, " +
           n(c.queries) + " queries, " + n(c.with_records) + " answers with records, " +
           n(c.without_records) + " without, " + n(c.daemon_failures) + " daemon failures, " +
           n(c.daemon_timeouts) + " daemon time-outs, " + n(c.refused) + " refused, " +
           n(c.evicted) + " evicted, " +
           (c.header_refused ? n(c.header_refused) + " refused at the PROXY header, " : "") +
           (c.over_rate ? n(c.over_rate) + " over the answer rate, " : "") +
           n(c.failed_answers) + " failed answers, " + n(c.empty_answers) + " empty answers, " +
           n(console_lines_dropped()) + " log lines dropped";
}
