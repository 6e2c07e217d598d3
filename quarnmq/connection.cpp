#include "quarnmq/detail/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace quarnmq::detail {

namespace {

constexpr int monitored_events =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// zmq's own heartbeats (transport commands, no message of the application): a PING every
// interval, and a link that brings nothing back within the time-out is dropped, so that a
// remote that stops answering (stopped, hung, its host gone) is seen within seconds and
// not when a request times out. A remote's zmq answers in its own I/O thread, however
// busy the remote's application. The ttl asks the remote to drop a link that we no
// longer ping.
constexpr int heartbeat_interval_ms = 500;
constexpr int heartbeat_timeout_ms = 1500;
constexpr int heartbeat_ttl_ms = 5000;

// Generous, so that bursts of requests are not refused while the connection is up.
constexpr int transport_hwm = 100000;

// The largest frame taken from a remote. An honest reply lists one name's entries or holds
// one record value, a few KiB at the most; 16 MiB leaves room for thousands of times that
// and still bounds what a faulty or hostile remote (or anyone on a plain tcp:// path) can
// make this process hold. zmq drops the connection on a larger frame, without allocating
// it; the connection comes back by itself and the request ends by its time-out.
constexpr int64_t max_frame_size = 16 << 20;

}  // namespace

// zmq resolves a host name to IPv4 only unless told to use IPv6, and then it prefers IPv6
// addresses; so IPv6 is asked for when the name has no IPv4 address at all.
bool wants_ipv6(const std::string& zmq_address) {
    constexpr std::string_view tcp = "tcp://";
    if (zmq_address.rfind(tcp, 0) != 0) return false;
    const std::string_view rest = std::string_view{zmq_address}.substr(tcp.size());
    if (!rest.empty() && rest.front() == '[') return true;
    const std::string host{rest.substr(0, rest.rfind(':'))};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool ipv4 = false, ipv6 = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        ipv4 = ipv4 || entry->ai_family == AF_INET;
        ipv6 = ipv6 || entry->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    return ipv6 && !ipv4;
}

Connection::Connection(zmq::context_t& context, int64_t id_, std::string remote_,
                       const std::string& server_key, const CurveKeys& keys,
                       const std::string& monitor_endpoint)
    : id{id_},
      remote{std::move(remote_)},
      curve{!server_key.empty()},
      dealer{context, zmq::socket_type::dealer},
      monitor{context, zmq::socket_type::pair} {
    dealer.set(zmq::sockopt::linger, 0);
    // Without a live connection a send fails at once instead of going to a queue that a
    // lost link drops: the engine holds such requests itself.
    dealer.set(zmq::sockopt::immediate, 1);
    dealer.set(zmq::sockopt::heartbeat_ivl, heartbeat_interval_ms);
    dealer.set(zmq::sockopt::heartbeat_timeout, heartbeat_timeout_ms);
    dealer.set(zmq::sockopt::heartbeat_ttl, heartbeat_ttl_ms);
    dealer.set(zmq::sockopt::reconnect_ivl, 100);
    dealer.set(zmq::sockopt::reconnect_ivl_max, 1000);
    dealer.set(zmq::sockopt::sndhwm, transport_hwm);
    dealer.set(zmq::sockopt::rcvhwm, transport_hwm);
    dealer.set(zmq::sockopt::maxmsgsize, max_frame_size);
    if (wants_ipv6(remote)) dealer.set(zmq::sockopt::ipv6, 1);
    if (!server_key.empty()) {
        dealer.set(zmq::sockopt::curve_serverkey, server_key);
        dealer.set(zmq::sockopt::curve_publickey, keys.public_key);
        dealer.set(zmq::sockopt::curve_secretkey, keys.secret_key);
    }
    if (zmq_socket_monitor(dealer.handle(), monitor_endpoint.c_str(), monitored_events) != 0)
        throw zmq::error_t{};
    try {
        monitor.set(zmq::sockopt::linger, 0);
        monitor.connect(monitor_endpoint);
        dealer.connect(remote);
    } catch (...) {
        stop_monitor();
        throw;
    }
}

std::optional<uint16_t> Connection::next_event() {
    // Two frames: 16-bit event number and 32-bit value, then the endpoint.
    zmq::message_t event, endpoint;
    if (!monitor.recv(event, zmq::recv_flags::dontwait)) return std::nullopt;
    if (event.more()) (void)monitor.recv(endpoint);
    uint16_t number = 0;
    if (event.size() >= sizeof number) std::memcpy(&number, event.data(), sizeof number);
    if (number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) live_ = true;
    if (number == ZMQ_EVENT_DISCONNECTED && live_) {
        live_ = false;
        renew();
    }
    return number;
}

// zmq reconnects by itself after a transport error but gives up for good after a protocol
// error, which is what a frame over max_frame_size is. So a connection that was up is
// connected anew whatever broke it; one that never got through its handshake (a wrong
// server key) is left to zmq's own reconnect and its back-off.
void Connection::renew() {
    try {
        dealer.disconnect(remote);
    } catch (const zmq::error_t&) {
        // zmq has forgotten the endpoint already.
    }
    dealer.connect(remote);
}

}  // namespace quarnmq::detail
