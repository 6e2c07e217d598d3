#include "front_door/proxy_intake.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "console/log_text.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/timer.hpp"

namespace {

constexpr const char* intake_rule =
    "PROXY header intake: the loop thread only (the thread that runs the client sockets)";

}  // namespace

ProxyIntake::ProxyIntake(std::shared_ptr<uvlite::Loop> loop, TrustedSources trusted,
                         std::function<void(std::string line)> line,
                         std::function<void(uint64_t total)> refused)
    : loop_{std::move(loop)},
      trusted_{std::move(trusted)},
      line_{std::move(line)},
      refused_{std::move(refused)} {}

ProxyIntake::~ProxyIntake() = default;

bool ProxyIntake::Trusted(const sockaddr_storage& peer) const {
    QUARN_CHECK_THREAD(owner_, intake_rule);
    return trusted_.contains(peer);
}

std::unique_ptr<HeaderWait> ProxyIntake::Wait(const sockaddr_storage& peer,
                                              std::function<void()> timed_out) {
    QUARN_CHECK_THREAD(owner_, intake_rule);
    return std::make_unique<HeaderWait>(*this, peer, std::move(timed_out));
}

// The first refusal after a quiet interval is logged at once; the ones within the
// interval are counted into the next line.
void ProxyIntake::Refuse(const ClientAddress& peer, const std::string& why) {
    QUARN_CHECK_THREAD(owner_, intake_rule);
    ++total_;
    ++unreported_;
    if (refused_) refused_(total_);
    const uint64_t now = uv_now(loop_->raw());
    if (now < next_report_ || !line_) return;
    next_report_ = now + report_interval;
    const uint64_t others = std::exchange(unreported_, 0) - 1;
    line_("refused " + log_text(peer.text()) + ": " + why +
          (others ? " (and " + std::to_string(others) + " more since the last line)" : ""));
}

HeaderWait::HeaderWait(ProxyIntake& intake, const sockaddr_storage& peer,
                       std::function<void()> timed_out)
    : intake_{intake}, peer_{ClientAddress::of(peer)}, timer_{uvlite::Timer::create(intake.loop_)} {
    timer_->on_timeout([timed_out = std::move(timed_out)](uvlite::Timer&) { timed_out(); });
    timer_->start(ProxyIntake::header_wait);
}

HeaderWait::~HeaderWait() {
    timer_->close();
}

// Peeked at with a reader of its own, so that a header not yet whole is read again from
// its start by the reads.
bool HeaderWait::TakeArrived(int fd) {
    QUARN_CHECK_THREAD(intake_.owner_, intake_rule);
    if (header_.held() != 0) return false;
    char bytes[ProxyHeader::v2_limit];
    const ssize_t peeked = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) return false;
    ProxyHeader arrived;
    if (arrived.read(bytes, size_t(peeked)) != ProxyHeader::Outcome::done) return false;
    // The bytes are in the socket's queue: they come at once, all of them.
    if (recv(fd, bytes, arrived.consumed(), MSG_DONTWAIT) != ssize_t(arrived.consumed()))
        return false;
    header_ = arrived;
    timer_->stop();
    return true;
}

// Peeked at first: bytes of a header not yet whole are all the header's, and are read off;
// of a whole one only its own are.
HeaderWait::Step HeaderWait::TakeFrom(int fd) {
    QUARN_CHECK_THREAD(intake_.owner_, intake_rule);
    char bytes[ProxyHeader::v2_limit];
    const ssize_t peeked = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return Step::ended;
    if (peeked < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::wait : Step::ended;
    switch (read(bytes, size_t(peeked))) {
        case ProxyHeader::Outcome::malformed:
            return Step::malformed;
        case ProxyHeader::Outcome::more:
            return recv(fd, bytes, size_t(peeked), MSG_DONTWAIT) == peeked ? Step::wait
                                                                           : Step::ended;
        case ProxyHeader::Outcome::done:
            break;
    }
    const auto own = ssize_t(header_.consumed());
    return recv(fd, bytes, size_t(own), MSG_DONTWAIT) == own ? Step::done : Step::ended;
}

ProxyHeader::Outcome HeaderWait::read(const char* data, size_t count) {
    QUARN_CHECK_THREAD(intake_.owner_, intake_rule);
    const ProxyHeader::Outcome outcome = header_.read(data, count);
    if (outcome != ProxyHeader::Outcome::more) timer_->stop();
    return outcome;
}

ClientAddress HeaderWait::client() const {
    QUARN_CHECK_THREAD(intake_.owner_, intake_rule);
    return header_.source() ? ClientAddress::of(*header_.source()) : peer_;
}
