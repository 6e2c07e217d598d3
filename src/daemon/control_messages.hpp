// The two control messages the server hands to the messaging library: CONNECT_REMOTE
// for the one connection to the daemon and SEND for every request. Both are composed
// and sent wholly on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarnc/bencode.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq {
namespace detail {

// Moves f into a new heap object of its own type and returns the object's address.
// From here on the object belongs to the library, which runs it at most once and
// frees it.
template <typename F>
uint64_t serialize_object(F&& f) {
    auto* object = new std::decay_t<F>(std::forward<F>(f));
    return reinterpret_cast<uintptr_t>(object);
}

inline void apply_send_option(quarnc::bt_list& parts, quarnc::bt_dict& /*control*/,
                              std::string_view part) {
    parts.emplace_back(part);
}

// Builds the addressing and "send" members of a SEND: the command followed by each part.
template <typename... T>
quarnc::bt_dict build_send(ConnectionID to, std::string_view cmd, const T&... parts) {
    quarnc::bt_dict control;
    quarnc::bt_list send{quarnc::bt_value{cmd}};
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
    quarnc::bt_dict control;
    const int64_t number = next_conn_id.fetch_add(1);
    control["conn_id"] = number;
    control["connect"] = detail::serialize_object(std::move(on_connect));
    control["failure"] = detail::serialize_object(std::move(on_failure));
    if (remote.curve()) control["pubkey"] = remote.pubkey;
    control["remote"] = remote.zmq_address();
    detail::send_control(get_control_socket(), "CONNECT_REMOTE", quarnc::bt_serialize(control));
    return ConnectionID{number};
}

template <typename... T>
void QuarnMQ::request(ConnectionID to, std::string_view cmd, ReplyCallback callback,
                      const T&... data) {
    const std::string tag = make_random_string(15);
    quarnc::bt_dict control = detail::build_send(std::move(to), cmd, tag, data...);
    control["request"] = true;
    control["request_callback"] = detail::serialize_object(std::move(callback));
    control["request_tag"] = std::string_view{tag};
    detail::send_control(get_control_socket(), "SEND", quarnc::bt_serialize(control));
}

}  // namespace quarnmq
