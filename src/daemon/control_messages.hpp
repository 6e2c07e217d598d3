// The two control messages the server hands to the messaging library: CONNECT_REMOTE
// for the one connection to the daemon and SEND for every request. Both are composed
// and sent wholly on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <zmq.hpp>

#include "quarnc/bencode.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq {
namespace detail {

// The address that a control message carries for a callable. The caller keeps owning it
// until the message has gone; from then on it belongs to the library, which runs it at
// most once and frees it.
template <typename F>
uint64_t object_address(const std::unique_ptr<F>& object) {
    return reinterpret_cast<uintptr_t>(object.get());
}

// A request's deadline as its SEND carries it: the steady clock's nanoseconds, which every
// thread of the process reads alike. 0: none.
inline int64_t deadline_count(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
        .count();
}

// The SEND of a request, in the key order of its bencoded dictionary: the connection
// (its public key, or its number and route), the request's flag, callback, deadline (only
// when it has one) and tag, and the frames to send, the command followed by the tag and
// each data part.
template <typename Out, typename... T>
void write_request(Out& out, const ConnectionID& to, std::string_view cmd, std::string_view tag,
                   uint64_t callback, int64_t deadline, const T&... data) {
    out.open_dict();
    if (to.sn()) {
        out.string("conn_pubkey");
        out.string(to.pk);
    } else {
        out.string("conn_id");
        out.integer(int64_t{to.id});
        out.string("conn_route");
        out.string(to.route);
    }
    out.string("request");
    out.integer(uint64_t{1});
    out.string("request_callback");
    out.integer(callback);
    if (deadline != 0) {
        out.string("request_deadline");
        out.integer(deadline);
    }
    out.string("request_tag");
    out.string(tag);
    out.string("send");
    out.open_list();
    out.string(cmd);
    out.string(tag);
    (out.string(std::string_view{data}), ...);
    out.close();
    out.close();
}

// The SEND, encoded once, straight into the frame that carries it to the I/O thread.
template <typename... T>
zmq::message_t encode_request(const ConnectionID& to, std::string_view cmd, std::string_view tag,
                              uint64_t callback, int64_t deadline, const T&... data) {
    quarnc::BtSizer size;
    write_request(size, to, cmd, tag, callback, deadline, data...);
    zmq::message_t message{size.size()};
    quarnc::BtWriter writer{static_cast<char*>(message.data())};
    write_request(writer, to, cmd, tag, callback, deadline, data...);
    return message;
}

}  // namespace detail

template <typename... Option>
ConnectionID QuarnMQ::connect_remote(const address& remote, ConnectSuccess on_connect,
                                     ConnectFailure on_failure, const Option&...) {
    quarnc::BtDict control;
    const int64_t number = next_conn_id_.fetch_add(1);
    control["conn_id"] = number;
    auto connected = std::make_unique<ConnectSuccess>(std::move(on_connect));
    auto failed = std::make_unique<ConnectFailure>(std::move(on_failure));
    control["connect"] = detail::object_address(connected);
    control["failure"] = detail::object_address(failed);
    if (remote.curve()) control["pubkey"] = remote.pubkey;
    control["remote"] = remote.zmq_address();
    detail::send_control(get_control_socket(), "CONNECT_REMOTE", quarnc::bt_serialize(control));
    connected.release();  // the library's now
    failed.release();
    return ConnectionID{number};
}

template <typename Callback, typename... T>
void QuarnMQ::request(const ConnectionID& to, std::string_view cmd, Callback&& callback,
                      const T&... data) {
    send_request(0, to, cmd, reply_callback(std::forward<Callback>(callback)), data...);
}

template <typename Callback, typename... T>
void QuarnMQ::request(std::chrono::steady_clock::time_point deadline, const ConnectionID& to,
                      std::string_view cmd, Callback&& callback, const T&... data) {
    std::unique_ptr<ReplyCallback> owned = reply_callback(std::forward<Callback>(callback));
    if (std::chrono::steady_clock::now() >= deadline) {
        if (owned && *owned) (*owned)(false, {});
        return;
    }
    send_request(detail::deadline_count(deadline), to, cmd, std::move(owned), data...);
}

template <typename... T>
void QuarnMQ::send_request(int64_t deadline, const ConnectionID& to, std::string_view cmd,
                           std::unique_ptr<ReplyCallback> owned, const T&... data) {
    const std::string tag = make_random_string(15);
    zmq::message_t message =
        detail::encode_request(to, cmd, tag, detail::object_address(owned), deadline, data...);
    try {
        detail::send_control(get_control_socket(), "SEND", std::move(message));
    } catch (const zmq::error_t&) {
        // No way to the I/O thread (this thread's socket cannot be made): the request
        // fails like one the library could not send.
        if (owned && *owned) (*owned)(false, {});
        return;
    }
    owned.release();  // the library's now
}

}  // namespace quarnmq
