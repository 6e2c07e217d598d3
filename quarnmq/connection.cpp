#include "quarnmq/detail/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <zmq.h>

#include "quarnmq/detail/zmtp_commands.hpp"
#include "quarnmq/detail/zmtp_greeting.hpp"

namespace quarnmq::detail {

namespace {

using namespace std::chrono_literals;

// Heartbeats, while requests wait on the link: a PING every interval, and a link that
// brings nothing back within the time-out (Connection::heartbeat_timeout) is reported
// silent, so that a remote that stops answering (stopped, hung) is seen within seconds
// and not when a request times out. It is not dropped: a busy remote's zmq stops reading
// once its queue is full, PINGs and all, and answers again when its application catches
// up; a new link would only send every request on the old one a second time. A host gone
// is TCP's to find (keepalive). An idle link sends nothing and wakes nobody, so its pings
// carry no ttl: a remote's zmq would drop a link that then went quiet for that long.
constexpr auto heartbeat_interval = 500ms;
constexpr uint16_t heartbeat_ttl_deciseconds = 0;

// After a failed attempt or a lost link the next one waits, the wait doubling between
// these bounds and each wait drawn within a quarter either side of it, so that many
// clients of one remote do not come back in step. Only a link that carried a reply starts
// the wait again from the first: a remote that accepts links and drops them is tried a
// few times a second at most, and its observers told as often.
constexpr auto first_back_off = 100ms;
constexpr auto longest_back_off = 1000ms;
constexpr double back_off_jitter = 0.25;
// Keepalive probes on an idle TCP link, which is how a host gone is found: the kernel of
// a host that is only busy still answers them.
constexpr int keepalive_idle_seconds = 10;
constexpr int keepalive_interval_seconds = 2;
constexpr int keepalive_probes = 5;
// How long a connect and its handshake may take before the attempt is given up.
constexpr auto handshake_time = 30s;

// Commands are a few hundred bytes: the handshake's, heartbeats.
constexpr uint64_t max_command_bytes = 64 << 10;
// Under CURVE a frame is read whole to open it: the bound plus its name, nonce, box and flags.
constexpr uint64_t max_curve_frame_bytes = ReplyReader::max_frame_bytes + 8 + 8 + 16 + 1;
constexpr size_t read_size = 64 << 10;

void keep_alive_without_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof(int));
}

}  // namespace

Connection::Connection(int64_t id_, std::string remote_, const std::string& server_key,
                       const CurveKeys& keys, ReplyReader::Wanted wanted, ReplyReader::Done done)
    : id{id_},
      remote{std::move(remote_)},
      curve{!server_key.empty()},
      server_key_{server_key},
      keys_{keys},
      wanted_{std::move(wanted)},
      done_{std::move(done)},
      buffer_{std::make_unique<char[]>(read_size)},
      connect_at_{Clock::now()},
      back_off_{first_back_off} {
    check_link_address(remote);
    if (curve) ZmtpCurveClient{server_key_, keys_};  // refuses a bad key now, not at connect
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

short Connection::poll_events() const {
    if (fd_ < 0) return 0;
    if (phase_ == Phase::connecting) return ZMQ_POLLOUT;
    return static_cast<short>((paused_ ? 0 : ZMQ_POLLIN) |
                              (out_sent_ < out_.size() ? ZMQ_POLLOUT : 0));
}

// A host name is looked up for each attempt, so that a daemon that moves is found.
void Connection::connect(Clock::time_point now) {
    handshake_due_ = now + handshake_time;
    if (auto literal = literal_link_address(remote)) return resolved({*literal}, now);
    phase_ = Phase::resolving;
    events_.push_back(LinkEvent::resolving);
}

void Connection::resolved(std::vector<LinkEndpoint> addresses, Clock::time_point now) {
    addresses_ = std::move(addresses);
    next_address_ = 0;
    connect_next(now);
}

void Connection::connect_next(Clock::time_point now) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (next_address_ == addresses_.size()) return close(LinkEvent::refused);
    const LinkEndpoint& endpoint = addresses_[next_address_++];
    const int family = endpoint.address.ss_family;
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return connect_next(now);
    if (family != AF_UNIX) keep_alive_without_delay(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size) == 0)
        return connected(now);
    if (errno != EINPROGRESS) return connect_next(now);
    phase_ = Phase::connecting;
}

void Connection::connected(Clock::time_point now) {
    phase_ = Phase::greeting;
    last_heard_ = now;
    events_.push_back(LinkEvent::connected);
    out_ = zmtp::greeting(curve ? "CURVE" : "NULL").substr(0, zmtp::greeting_opening);
    out_sent_ = 0;
    written_ = 0;
    pong_end_ = 0;
    greeting_in_.clear();
    reason_.clear();
    refusal_ = false;
    pings_known_ = false;
    silent_ = false;
    replied_ = false;
    frames_ = std::make_unique<ZmtpFrameReader>();
    replies_ = std::make_unique<ReplyReader>(
        wanted_,
        [this](ReplyReader::Outcome outcome, std::string tag, std::vector<std::string> parts) {
            if (outcome == ReplyReader::Outcome::answered) replied_ = true;
            done_(outcome, std::move(tag), std::move(parts));
        });
    welcomed_ = false;
    if (curve) curve_client_ = std::make_unique<ZmtpCurveClient>(server_key_, keys_);
    flush();
}

void Connection::close(LinkEvent event) {
    heartbeating_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    phase_ = Phase::waiting;
    readable_ = false;
    out_.clear();
    out_sent_ = 0;
    // A close from within the frame reader's callbacks leaves the reader and its sinks to
    // the read that runs them; they see the link closed and stop.
    if (!feeding_) {
        frames_.reset();
        replies_.reset();
        curve_client_.reset();
    }
    if (replied_) back_off_ = first_back_off;
    connect_at_ = Clock::now() + jittered(back_off_);
    back_off_ = std::min<Clock::duration>(back_off_ * 2, longest_back_off);
    events_.push_back(event);
}

Connection::Clock::duration Connection::jittered(Clock::duration wait) {
    std::uniform_real_distribution<double> factor{1 - back_off_jitter, 1 + back_off_jitter};
    return std::chrono::duration_cast<Clock::duration>(wait * factor(jitter_));
}

bool Connection::broken(std::string why) {
    if (reason_.empty()) reason_ = std::move(why);
    return false;
}

bool Connection::refused(std::string why) {
    refusal_ = true;
    return broken(std::move(why));
}

// How the link ends depends on how far it had come.
void Connection::fail() {
    switch (phase_) {
        case Phase::live:
            return close(LinkEvent::lost);
        case Phase::handshake:
            return close(refusal_ ? LinkEvent::handshake_refused : LinkEvent::handshake_failed);
        case Phase::connecting:
            return close(LinkEvent::refused);
        case Phase::resolving:
            return;  // the look-up's result ends the attempt
        case Phase::greeting:
        case Phase::waiting:
            // Connected, never through its greeting: a remote that is not answering.
            if (fd_ >= 0) close(LinkEvent::refused);
            return;
    }
}

void Connection::ready(short revents) {
    if (fd_ < 0) return;
    if (phase_ == Phase::connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return connect_next(Clock::now());
        return connected(Clock::now());
    }
    if (revents & (ZMQ_POLLIN | ZMQ_POLLERR)) readable_ = true;
    if (revents & ZMQ_POLLOUT) flush();
}

bool Connection::read_some() {
    if (fd_ < 0 || paused_ || !readable_ || phase_ == Phase::connecting) return false;
    const ssize_t count = ::recv(fd_, buffer_.get(), read_size, 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        readable_ = errno == EINTR;
        return false;
    }
    if (count <= 0) {
        // A CURVE server that cannot open our HELLO closes the link without a word.
        if (phase_ == Phase::handshake && curve && !welcomed_)
            refused("the server key does not match: the link closed with no WELCOME");
        fail();
        return false;
    }
    if (static_cast<size_t>(count) < read_size) readable_ = false;
    std::string_view bytes{buffer_.get(), static_cast<size_t>(count)};
    if (phase_ == Phase::greeting && !greeting_bytes(bytes)) {
        fail();
        return false;
    }
    if (bytes.empty()) return true;
    // Any byte of a live link is traffic: a long frame coming slowly is an answer on its way.
    heard_ = phase_ == Phase::live;
    feeding_ = true;
    const bool fed = frames_->feed(bytes, *this);
    feeding_ = false;
    if (fd_ < 0) {
        // Closed under the reader, which is done with itself and its sinks now.
        frames_.reset();
        replies_.reset();
        curve_client_.reset();
        return false;
    }
    if (heard_) {
        last_heard_ = Clock::now();
        if (silent_) {
            silent_ = false;
            events_.push_back(LinkEvent::answering);
        }
    }
    if (!fed) {
        // A frame the sink refused, or a command that ended the link.
        fail();
        return false;
    }
    return true;
}

bool Connection::greeting_bytes(std::string_view& bytes) {
    const size_t count = std::min(bytes.size(), zmtp::greeting_size - greeting_in_.size());
    greeting_in_.append(bytes.substr(0, count));
    bytes.remove_prefix(count);
    if (const auto fault = zmtp::greeting_fault(greeting_in_, curve ? "CURVE" : "NULL")) {
        phase_ = Phase::handshake;
        return refused(*fault);
    }
    if (greeting_in_.size() < zmtp::greeting_size) return true;
    // A peer that greets is answering: what is wrong from here on fails the handshake.
    phase_ = Phase::handshake;
    pings_known_ = zmtp::greeting_knows_ping(greeting_in_);
    out_ += zmtp::greeting(curve ? "CURVE" : "NULL").substr(zmtp::greeting_opening);
    const auto start =
        curve ? curve_client_->hello() : zmtp::command("READY", zmtp::own_metadata());
    if (!start) return broken("no HELLO can be made for the server key");
    queue_command(*start);
    return true;
}

bool Connection::queue_command(const std::string& body) {
    if (fd_ < 0 || output_full()) return false;
    if (curve && live())
        zmtp::append_frame(out_, curve_client_->encode(body, false, true), false, false);
    else
        zmtp::append_frame(out_, body, false, true);
    return true;
}

// At most one PONG waits for the socket at a time: a PING that comes meanwhile is
// answered by it, as a remote that sends PINGs and reads nothing must not fill memory.
void Connection::answer_ping(std::string_view data) {
    if (written_ < pong_end_) return;
    if (queue_command(zmtp::pong_for(data))) pong_end_ = written_ + (out_.size() - out_sent_);
}

bool Connection::send(const std::vector<std::string>& frames) {
    if (!live() || output_full()) return false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool more = i + 1 < frames.size();
        if (curve)
            zmtp::append_frame(out_, curve_client_->encode(frames[i], more, false), false, false);
        else
            zmtp::append_frame(out_, frames[i], more, false);
    }
    return true;
}

void Connection::flush() {
    if (fd_ < 0 || phase_ == Phase::connecting) return;
    while (out_sent_ < out_.size()) {
        const ssize_t count = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            out_sent_ += static_cast<size_t>(count);
            written_ += static_cast<uint64_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return fail();
        }
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ >= (1 << 20)) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
}

void Connection::tick(Clock::time_point now) {
    if (phase_ == Phase::waiting) {
        if (now >= connect_at_) connect(now);
        return;
    }
    if (phase_ == Phase::resolving) return;
    if (phase_ != Phase::live) {
        if (now >= handshake_due_) fail();
        return;
    }
    if (!heartbeating_) return;
    // Not read by choice: the silence is this side's, not the remote's.
    if (paused_) last_heard_ = now;
    if (!silent_ && now - last_heard_ >= Connection::heartbeat_timeout) {
        silent_ = true;
        events_.push_back(LinkEvent::silent);
    }
    if (now >= next_ping_) {
        queue_command(zmtp::ping(heartbeat_ttl_deciseconds));
        next_ping_ = now + heartbeat_interval;
        flush();
    }
}

void Connection::heartbeat(bool wanted, Clock::time_point now) {
    // A ZMTP 3.0 peer does not know PING: its link is not watched. A silent link is
    // pinged until it answers, so that its state comes back with the remote.
    wanted = (wanted || silent_) && live() && pings_known_;
    if (wanted == heartbeating_) return;
    heartbeating_ = wanted;
    if (!wanted) return;
    // Silence while idle says nothing: the time-out counts from the first ping, sent now.
    last_heard_ = now;
    next_ping_ = now;
    tick(now);
}

std::optional<Connection::Clock::time_point> Connection::next_due() const {
    switch (phase_) {
        case Phase::waiting:
            return connect_at_;
        case Phase::resolving:
            return std::nullopt;
        case Phase::live:
            if (!heartbeating_) return std::nullopt;
            if (silent_) return next_ping_;
            return std::min(next_ping_, last_heard_ + Connection::heartbeat_timeout);
        default:
            return handshake_due_;
    }
}

std::optional<LinkEvent> Connection::next_event() {
    if (events_.empty()) return std::nullopt;
    const LinkEvent event = events_.front();
    events_.pop_front();
    return event;
}

// A frame over its bound ends the link at its header: skipping it would take as long as
// the remote cares to send, and nothing honest comes near the bounds.
ZmtpFrameReader::Take Connection::take(const ZmtpFrameReader::Header& header) {
    using Take = ZmtpFrameReader::Take;
    if (fd_ < 0) return Take::refuse;
    const auto within = [this, &header](uint64_t bound, const char* what) {
        if (header.size <= bound) return true;
        broken(std::string{what} + " of " + std::to_string(header.size) + " bytes, over " +
               std::to_string(bound));
        return false;
    };
    if (phase_ == Phase::handshake && !header.command) {
        broken("a message before the handshake's end");
        return Take::refuse;
    }
    if (curve && phase_ == Phase::live)
        return within(max_curve_frame_bytes, "a box") ? Take::body : Take::refuse;
    if (header.command) return within(max_command_bytes, "a command") ? Take::body : Take::refuse;
    if (!within(ReplyReader::max_frame_bytes, "a part")) return Take::refuse;
    // Within the part's bound and over the message's: let go as it comes, and failed.
    return replies_->wants(header.size) ? Take::body : Take::skip;
}

bool Connection::frame(const ZmtpFrameReader::Header& header, std::string body) {
    if (fd_ < 0) return false;
    if (phase_ == Phase::handshake) return handle_command(body);
    heard_ = true;
    if (!curve) {
        if (header.command) return handle_command(body);
        replies_->frame(std::move(body), header.more);
        return fd_ >= 0;
    }
    auto opened = curve_client_->decode(body);
    body = {};
    if (!opened) return broken("a MESSAGE box that does not open");
    if (opened->command) return handle_command(opened->body);
    return message_frame(std::move(opened->body), opened->more);
}

// Under CURVE a frame is whole before its size can be weighed; one over a bound is let go
// at once, as it would have been skipped.
bool Connection::message_frame(std::string body, bool more) {
    if (replies_->wants(body.size())) {
        replies_->frame(std::move(body), more);
    } else {
        body = {};
        replies_->skipped(more);
    }
    return fd_ >= 0;
}

bool Connection::skipped(const ZmtpFrameReader::Header& header) {
    if (fd_ < 0) return false;
    heard_ = true;
    replies_->skipped(header.more);
    return fd_ >= 0;
}

bool Connection::handle_command(std::string_view body) {
    const auto command = zmtp::parse_command(body);
    if (!command) return broken("a malformed command");
    if (phase_ == Phase::handshake) return handshake_command(command->name, command->data);
    if (command->name == "PING") {
        answer_ping(command->data);
    } else if (command->name == "ERROR") {
        return broken("the peer sent ERROR: " + std::string{zmtp::error_reason(command->data)});
    }
    // PONG, and any other command, is a sign of life and nothing more.
    return true;
}

// The side that refuses is told in the reason: after INITIATE the server has judged our
// key (a ZAP handler denies it with ERROR); a WELCOME or READY that does not open means
// the server key is not that server's.
bool Connection::handshake_command(std::string_view name, std::string_view data) {
    if (name == "ERROR") {
        const std::string said{zmtp::error_reason(data)};
        if (curve && welcomed_) return refused("the peer denied our key after INITIATE: " + said);
        return refused("the peer refused the handshake: " + said);
    }
    std::optional<std::string> metadata;
    if (!curve && name == "READY") {
        metadata = std::string{data};
    } else if (curve && !welcomed_ && name == "WELCOME") {
        auto initiate = curve_client_->initiate(data);
        if (!initiate) return refused("the server key does not match: the WELCOME does not open");
        queue_command(*initiate);
        welcomed_ = true;
        return true;
    } else if (curve && welcomed_ && name == "READY") {
        metadata = curve_client_->ready(data);
        if (!metadata) return refused("the server key does not match: the READY does not open");
    } else {
        return broken("the peer sent " + std::string{name} + " out of turn");
    }
    if (const auto fault = zmtp::peer_metadata_fault(*metadata)) return refused(*fault);
    phase_ = Phase::live;
    last_heard_ = Clock::now();
    events_.push_back(LinkEvent::handshake_done);
    return true;
}

}  // namespace quarnmq::detail
