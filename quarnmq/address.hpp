// A remote's endpoint, parsed from a URL: tcp://HOST:PORT, tcp+curve://HOST:PORT/PUBKEY
// (also curve://...), ipc://PATH or ipc+curve://PATH/PUBKEY. PUBKEY is 64 hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnmq {

class address {
  public:
    enum class proto : int { tcp = 0, tcp_curve = 1, ipc = 2, ipc_curve = 3 };

    // Throws std::invalid_argument naming the text and what is wrong with it.
    explicit address(std::string_view url);

    bool curve() const { return protocol == proto::tcp_curve || protocol == proto::ipc_curve; }
    bool tcp() const { return protocol == proto::tcp || protocol == proto::tcp_curve; }

    // The transport endpoint: tcp://HOST:PORT or ipc://PATH, without the key.
    std::string zmq_address() const;

    proto protocol;
    std::string host;    // tcp forms: a name, a dotted IPv4 address or [IPv6]
    uint16_t port = 0;   // tcp forms
    std::string path;    // ipc forms
    std::string pubkey;  // curve forms: the remote's 32-byte public key, raw
};

}  // namespace quarnmq
