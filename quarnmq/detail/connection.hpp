// One outgoing connection: a DEALER connected to a remote ROUTER (a CURVE client when the
// remote has a server key), heartbeating it, and a monitor that reports its transport
// connects, handshakes and losses; with the requests held for its link. I/O thread only:
// only Engine's I/O-thread members reach a Connection, and each of them checks the thread
// (Engine::io_owner_), so it carries no check of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "quarnmq/detail/curve_keys.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

// Whether a DEALER must be told to use IPv6 for zmq_address: a bracketed IPv6 address, or
// a host name that resolves to IPv6 addresses only. Looks the name up (blocking).
bool wants_ipv6(const std::string& zmq_address);

// What a connect calls back: one of the two, once, then both are freed.
struct ConnectCallbacks {
    bool held() const { return on_connect || on_failure; }

    std::unique_ptr<ConnectSuccess> on_connect;
    std::unique_ptr<ConnectFailure> on_failure;
};

class Connection {
  public:
    // server_key is empty for a plain connection. Throws zmq::error_t when the endpoint or
    // a key is refused.
    Connection(zmq::context_t& context, int64_t id, std::string remote,
               const std::string& server_key, const CurveKeys& keys,
               const std::string& monitor_endpoint);

    ~Connection() { stop_monitor(); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next event number from the monitor, if one is waiting. The loss of a connection
    // that was up renews it (see renew).
    std::optional<uint16_t> next_event();
    bool live() const { return live_; }

    const int64_t id;
    const std::string remote;
    const bool curve;  // the remote has a server key
    zmq::socket_t dealer;
    zmq::socket_t monitor;  // PAIR; the DEALER's connect, retry, handshake and disconnect events

    // Held until the first handshake succeeds, or until the connection ends.
    ConnectCallbacks callbacks;

    // The tags of the requests waiting for the link, oldest first. A tag whose request
    // was answered or expired meanwhile stays until it comes to the front.
    std::deque<std::string> held;
    // What the link's observers were last told.
    LinkState state = LinkState::down;
    // Set while the transport is connected and the handshake has not come: past it, the
    // remote counts as not answering.
    std::optional<std::chrono::steady_clock::time_point> answer_due;

  private:
    void renew();

    bool live_ = false;  // the handshake succeeded and no disconnect followed yet

    // Before either socket closes: zmq never frees an event raised for a monitor socket
    // that has gone.
    void stop_monitor() { zmq_socket_monitor(dealer.handle(), nullptr, 0); }
};

}  // namespace quarnmq::detail
