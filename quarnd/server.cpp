#include "quarnd/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

#include "console/console_line.hpp"

#include "quarnd/service.hpp"

namespace quarnd {

namespace {

constexpr size_t request_frames = 4;               // identity, command, tag, body
constexpr int requests_per_wakeup = 256;           // then due replies get their turn
constexpr int64_t max_message_size = 1024 * 1024;  // bigger requests drop the peer
constexpr size_t logged_command_size = 64;
// Replies queued for one peer. A ROUTER drops a reply when its peer's queue is full, and
// a client may have thousands of requests under way (a server has up to a thousand
// queries waiting, each with requests, and more whose time-out passed): the default of
// 1,000 lost replies in a burst, and their requests ended by time-out.
constexpr int queued_replies_per_peer = 100000;
// How long closing the socket after a drain may take to hand the last replies over.
constexpr int drained_linger_ms = 2000;
// A client pings only while it has requests under way, so an idle link is silent: the
// kernel's keepalive probes find one whose host has gone, after this long without traffic,
// and the dead connection is shed instead of kept for ever.
constexpr int keepalive_idle_s = 60;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 3;
// A stop reads requests until none has come for drain_quiet, and for drain_reading at
// most: long enough to take what was sent before the stop, short enough that a flow of
// requests that goes on does not hold the stop up.
constexpr std::chrono::milliseconds drain_quiet{50};
constexpr std::chrono::milliseconds drain_reading{300};

std::string_view view(const zmq::message_t& message) {
    return {static_cast<const char*>(message.data()), message.size()};
}

// Commands come from the network: log them printable and short.
std::string printable(std::string_view text) {
    std::string out(text.substr(0, logged_command_size));
    for (char& c : out)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
    return out;
}

}  // namespace

Server::Server(RecordStore records, const ListenUrl& url, const CurveKey* key, Options options)
    : records_(std::move(records)),
      options_(options),
      ipc_path_(url.ipc ? url.path : std::string()),
      socket_(context_, zmq::socket_type::router) {
    // The context runs libzmq's own I/O thread, which touches none of ours: records,
    // socket and queue belong to the thread that calls run().
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::maxmsgsize, max_message_size);
    socket_.set(zmq::sockopt::sndhwm, queued_replies_per_peer);
    socket_.set(zmq::sockopt::tcp_keepalive, 1);
    socket_.set(zmq::sockopt::tcp_keepalive_idle, keepalive_idle_s);
    socket_.set(zmq::sockopt::tcp_keepalive_intvl, keepalive_interval_s);
    socket_.set(zmq::sockopt::tcp_keepalive_cnt, keepalive_probes);
    ListenUrl target = url.resolved();
    if (target.ipv6()) socket_.set(zmq::sockopt::ipv6, 1);
    if (key) {
        socket_.set(zmq::sockopt::curve_server, 1);
        socket_.set(zmq::sockopt::curve_secretkey, zmq::buffer(key->secret_key()));
    }
    socket_.bind(target.bind_endpoint());
    bound_url_ = url.with_bound_endpoint(socket_.get(zmq::sockopt::last_endpoint));
}

Server::~Server() {
    socket_.close();
    if (!ipc_path_.empty()) ::unlink(ipc_path_.c_str());
}

void Server::run(int event_fd, const std::function<bool()>& on_event) {
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0},
                               {nullptr, event_fd, ZMQ_POLLIN, 0}};
    for (;;) {
        try {
            zmq::poll(items, 2, poll_timeout());
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if ((items[1].revents & ZMQ_POLLIN) && !on_event()) return;
        if (items[0].revents & ZMQ_POLLIN) {
            int served = 0;
            while (served < requests_per_wakeup && serve_one_request()) ++served;
        }
        send_due_replies();
    }
}

uint64_t Server::drain(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limit;
    uint64_t before = answered_;
    // Requests still in the transport's buffers were sent before the stop as much as
    // those queued.
    auto reading_ends = std::min(deadline, Clock::now() + drain_reading);
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    for (auto now = Clock::now(); now < reading_ends; now = Clock::now()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(reading_ends - now);
        try {
            zmq::poll(&item, 1, std::min(drain_quiet, left));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (!(item.revents & ZMQ_POLLIN)) break;
        int served = 0;
        while (served < requests_per_wakeup && serve_one_request()) ++served;
        send_due_replies();
    }
    while (!delayed_.empty()) {
        std::this_thread::sleep_until(std::min(delayed_.front().due, deadline));
        if (Clock::now() >= deadline)
            for (DelayedReply& late : delayed_) late.due = deadline;
        send_due_replies();
    }
    socket_.set(zmq::sockopt::linger, drained_linger_ms);
    return answered_ - before;
}

bool Server::serve_one_request() {
    std::array<zmq::message_t, request_frames> frames;
    zmq::message_t surplus;
    size_t count = 0;
    for (bool more = true; more; ++count) {
        zmq::message_t& frame = count < frames.size() ? frames[count] : surplus;
        // The frames of a message arrive together: only the first can be missing.
        auto flags = count == 0 ? zmq::recv_flags::dontwait : zmq::recv_flags::none;
        if (!socket_.recv(frame, flags)) return false;
        more = frame.more();
    }

    ServiceReply reply =
        count == request_frames
            ? handle_request(records_, view(frames[1]), view(frames[3]))
            : ServiceReply{status::bad_request, "expected three frames: command, tag, body"};
    if (options_.verbose)
        write_line(stdout, {"request ", printable(view(frames[1])), " ", reply.status});

    if (options_.reply_delay.count() == 0) {
        send_reply(frames[0], frames[2], reply.status, reply.body);
    } else {
        delayed_.push_back({std::chrono::steady_clock::now() + options_.reply_delay,
                            std::move(frames[0]), std::move(frames[2]), reply.status,
                            std::move(reply.body)});
    }
    return true;
}

void Server::send_reply(zmq::message_t& identity, zmq::message_t& tag, std::string_view status,
                        const std::string& body) {
    // A ROUTER drops what it cannot route (peer gone, queue full): no send blocks or fails.
    socket_.send(identity, zmq::send_flags::sndmore);
    socket_.send(zmq::str_buffer("REPLY"), zmq::send_flags::sndmore);
    socket_.send(tag, zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(status), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(body), zmq::send_flags::none);
    ++answered_;
}

void Server::send_due_replies() {
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.front().due <= now) {
        DelayedReply& due = delayed_.front();
        send_reply(due.identity, due.tag, due.status, due.body);
        delayed_.pop_front();
    }
}

std::chrono::milliseconds Server::poll_timeout() const {
    if (delayed_.empty()) return std::chrono::milliseconds(-1);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due -
                                                             std::chrono::steady_clock::now());
    return std::max(wait, std::chrono::milliseconds(0));
}

}  // namespace quarnd
