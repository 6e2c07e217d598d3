// One outgoing connection: its own non-blocking socket to a remote ROUTER, spoken to in
// ZMTP 3.1 (NULL, or CURVE as a client when the remote has a server key), heartbeating it
// while requests wait on it (a silent link is reported, never dropped), connected again
// after a jittered back-off that grows until a link carries a reply; the replies read
// frame by frame under ReplyReader's bounds, a frame over its bound ending the link (the
// requests held for its link are PendingRequests'). What happens to the link is told as
// events. I/O thread only: only Engine's I/O-thread members reach a Connection, and each
// of them checks the thread
// (Engine::io_owner_), so it carries no check of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarnmq/detail/curve_keys.hpp"
#include "quarnmq/detail/link_endpoint.hpp"
#include "quarnmq/detail/reply_reader.hpp"
#include "quarnmq/detail/zmtp_curve_client.hpp"
#include "quarnmq/detail/zmtp_frame_reader.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

// What a connect calls back: one of the two, once, then both are freed.
struct ConnectCallbacks {
    bool held() const { return on_connect || on_failure; }

    std::unique_ptr<ConnectSuccess> on_connect;
    std::unique_ptr<ConnectFailure> on_failure;
};

enum class LinkEvent {
    resolving,         // the host name is to be looked up: resolved() comes with the result
    connected,         // the transport took the connection; the handshake follows
    refused,           // nothing took it: the remote is down rather than silent
    handshake_done,    // live
    handshake_failed,  // the remote ended it or answered out of the protocol
    // The handshake cannot succeed as things stand, reason() says why: the remote sent
    // ERROR (our key denied, our metadata rejected), its boxes do not open with the server
    // key, or it is not a peer this side talks to.
    handshake_refused,
    lost,       // a link that was live has gone
    silent,     // live, heartbeaten, and nothing came from the remote for the time-out
    answering,  // a silent link heard from again
};

class Connection : private ZmtpFrameReader::Sink {
  public:
    using Clock = std::chrono::steady_clock;

    // How long a live link that is heartbeaten may bring no frame before it is reported
    // silent.
    static constexpr std::chrono::milliseconds heartbeat_timeout{1500};

    // server_key is empty for a plain connection. Throws std::invalid_argument when the
    // address or the key is refused. The reader's callbacks get every message's fate.
    Connection(int64_t id, std::string remote, const std::string& server_key, const CurveKeys& keys,
               ReplyReader::Wanted wanted, ReplyReader::Done done);
    ~Connection() override;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // For poll: the socket (-1 while waiting to connect again) and what to wait for.
    int fd() const { return fd_; }
    short poll_events() const;
    // What poll saw on fd(); writes what waits.
    void ready(short revents);
    // One read of what waits, if it may; false when nothing more came.
    bool read_some();
    // Paused, the link is not read (the kernel's buffers hold what comes) and yet counts
    // as alive while bytes wait to be read.
    void pause_reading(bool paused) { paused_ = paused; }
    // Writes what waits for the socket, as far as it takes it now.
    void flush();
    // Timers: the connect after a back-off, heartbeats, the handshake's time-out.
    void tick(Clock::time_point now);
    // The look-up of the host name has ended: this attempt tries its addresses in turn.
    void resolved(std::vector<LinkEndpoint> addresses, Clock::time_point now);
    // Heartbeats while wanted (requests wait on the link) or the link is silent, and the
    // link is live with a peer that knows PING; otherwise no timer. Starting sends a ping
    // at once.
    void heartbeat(bool wanted, Clock::time_point now);
    std::optional<Clock::time_point> next_due() const;
    std::optional<LinkEvent> next_event();

    bool live() const { return phase_ == Phase::live; }
    // Queues one message; false, with nothing queued, when not live or the queue is full.
    bool send(const std::vector<std::string>& frames);
    // Why the last link was refused or broken, as far as this side can tell (the
    // remote's ERROR text among it, unescaped); empty when it just ended.
    const std::string& reason() const { return reason_; }

    const int64_t id;
    const std::string remote;
    const bool curve;  // the remote has a server key

    // Held until the first handshake succeeds, or until the connection ends.
    ConnectCallbacks callbacks;

    // What the link's observers were last told.
    LinkState state = LinkState::down;
    std::string refusal;  // with state refused: why
    // Set while the transport is connected and the handshake has not come: past it, the
    // remote counts as not answering.
    std::optional<Clock::time_point> answer_due;

  private:
    enum class Phase { waiting, resolving, connecting, greeting, handshake, live };

    void connect(Clock::time_point now);
    // Connects to the next of the attempt's addresses; refused when none is left.
    void connect_next(Clock::time_point now);
    void connected(Clock::time_point now);
    // Ends this link and schedules the next attempt; the event says how it ended.
    void close(LinkEvent event);
    void fail();
    // false, setting reason(): the stream ends there.
    bool broken(std::string why);
    bool refused(std::string why);
    bool output_full() const { return out_.size() - out_sent_ > max_queued_bytes; }
    // Queues a command, within the output's bound; false when not queued.
    bool queue_command(const std::string& body);
    void answer_ping(std::string_view data);
    bool greeting_bytes(std::string_view& bytes);
    bool handle_command(std::string_view body);
    bool handshake_command(std::string_view name, std::string_view data);
    bool message_frame(std::string body, bool more);
    Clock::duration jittered(Clock::duration wait);

    ZmtpFrameReader::Take take(const ZmtpFrameReader::Header& header) override;
    bool frame(const ZmtpFrameReader::Header& header, std::string body) override;
    bool skipped(const ZmtpFrameReader::Header& header) override;

    // Requests and commands queued for a socket that takes nothing more: past this,
    // requests wait as held and commands are not queued.
    static constexpr size_t max_queued_bytes = 64 << 20;

    const std::string server_key_;
    const CurveKeys& keys_;
    const ReplyReader::Wanted wanted_;
    const ReplyReader::Done done_;

    Phase phase_ = Phase::waiting;
    std::vector<LinkEndpoint> addresses_;  // this attempt's
    size_t next_address_ = 0;
    int fd_ = -1;
    bool paused_ = false;
    bool heartbeating_ = false;
    bool pings_known_ = false;  // the remote speaks ZMTP 3.1 or later
    bool silent_ = false;       // reported as silent, and nothing heard since
    bool heard_ = false;        // the read being handled brought bytes of a live link
    bool replied_ = false;      // this link carried a whole reply
    bool refusal_ = false;      // reason() says why the handshake cannot succeed
    bool feeding_ = false;      // the frame reader is at work: it and its sinks stay
    bool readable_ = false;     // poll said so, and no read has found the socket empty since
    std::string out_;           // bytes for the socket
    size_t out_sent_ = 0;
    uint64_t written_ = 0;   // bytes of this link the socket took
    uint64_t pong_end_ = 0;  // where in them the last PONG queued ends
    std::string greeting_in_;
    std::string reason_;
    std::unique_ptr<ZmtpFrameReader> frames_;
    std::unique_ptr<ReplyReader> replies_;
    std::unique_ptr<ZmtpCurveClient> curve_client_;
    bool welcomed_ = false;  // CURVE: INITIATE sent, READY to come
    std::unique_ptr<char[]> buffer_;

    Clock::time_point connect_at_{};
    Clock::duration back_off_;
    std::minstd_rand jitter_{std::random_device{}()};
    Clock::time_point handshake_due_{};
    Clock::time_point next_ping_{};
    Clock::time_point last_heard_{};
    std::deque<LinkEvent> events_;
};

}  // namespace quarnmq::detail
