// The client's side of the CURVE mechanism: the handshake (HELLO, WELCOME, INITIATE with
// its vouch, READY) and the MESSAGE boxes past it, each box under a nonce that must grow.
// One per connection attempt: its short-term keys and nonces live as long as that link.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarnmq/detail/curve_keys.hpp"

namespace quarnmq::detail {

class ZmtpCurveClient {
  public:
    // The server's long-term public key and this side's pair, 32 bytes each.
    ZmtpCurveClient(std::string_view server_key, const CurveKeys& keys);
    ~ZmtpCurveClient();

    ZmtpCurveClient(const ZmtpCurveClient&) = delete;
    ZmtpCurveClient& operator=(const ZmtpCurveClient&) = delete;

    // The HELLO command's body; nothing when the server key is not one a box can go to.
    std::optional<std::string> hello();
    // The INITIATE command's body for a WELCOME's data; nothing when the WELCOME does not
    // open with the server's key (the key is wrong, or it is not that server).
    std::optional<std::string> initiate(std::string_view welcome_data);
    // The peer's metadata from a READY's data; nothing when it does not open.
    std::optional<std::string> ready(std::string_view ready_data);

    // One frame as a MESSAGE command's body.
    std::string encode(std::string_view body, bool more, bool command);
    struct Frame {
        std::string body;
        bool more = false;
        bool command = false;
    };
    // A MESSAGE command's body back to its frame; nothing when it does not open or its
    // nonce does not grow.
    std::optional<Frame> decode(std::string_view message);

  private:
    using Key = std::array<unsigned char, crypto_box_PUBLICKEYBYTES>;
    using Nonce = std::array<unsigned char, crypto_box_NONCEBYTES>;

    static Nonce nonce(std::string_view prefix, std::string_view rest);
    std::string next_short_nonce();
    // The peer's short nonce, which must be greater than the one before.
    bool peer_nonce_grows(std::string_view short_nonce);

    Key server_key_{};
    const CurveKeys& keys_;
    Key own_public_{}, own_secret_{};  // this link's short-term pair
    Key server_short_{};
    std::array<unsigned char, crypto_box_BEFORENMBYTES>
        shared_{};  // own_secret_ with server_short_
    std::string cookie_;
    uint64_t own_nonce_ = 1;
    uint64_t peer_nonce_ = 0;
};

}  // namespace quarnmq::detail
