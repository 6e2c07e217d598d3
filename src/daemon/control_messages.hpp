// The two control messages the server hands to the messaging library: CONNECT_REMOTE
// for the one connection to the daemon and SEND for every request. Both are composed
// and sent wholly on the calling thread.
#pragma once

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

inline void apply_send_option(quarnc::BtList& parts, quarnc::BtDict& /*control*/,
                              std::string_view part) {
    parts.emplace_back(part);
}

// Builds the addressing and "send" members of a SEND: the command followed by each part.
template <typename... T>
quarnc::BtDict build_send(ConnectionID to, std::string_view cmd, const T&... parts) {
    quarnc::BtDict control;
    quarnc::BtList send{quarnc::bt_value{cmd}};
    (apply_send_option(send, control, std::string_view{parts}), ...);
    if (to.sn()) {
        control["conn_pubkey"] = std::move(to.pk);
    } else {
        control["conn_id"] = to.id;
        control["conn_route"] = std::move(to.route);
    }
    control["send"] = std::move(send);
    return control;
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

template <typename... T>
void QuarnMQ::request(ConnectionID to, std::string_view cmd, ReplyCallback callback,
                      const T&... data) {
    const std::string tag = make_random_string(15);
    quarnc::BtDict control = detail::build_send(std::move(to), cmd, tag, data...);
    control["request"] = true;
    control["request_tag"] = std::string_view{tag};
    auto owned = std::make_unique<ReplyCallback>(std::move(callback));
    control["request_callback"] = detail::object_address(owned);
    try {
        detail::send_control(get_control_socket(), "SEND", quarnc::bt_serialize(control));
    } catch (const zmq::error_t&) {
        // No way to the I/O thread (this thread's socket cannot be made): the request
        // fails like one the library could not send.
        if (*owned) (*owned)(false, {});
        return;
    }
    owned.release();  // the library's now
}

}  // namespace quarnmq
