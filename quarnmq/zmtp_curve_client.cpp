#include "quarnmq/detail/zmtp_curve_client.hpp"

#include <cstring>
#include <stdexcept>

#include "quarnmq/detail/zmtp_commands.hpp"

namespace quarnmq::detail {

namespace {

constexpr size_t short_nonce_size = 8;
constexpr size_t long_nonce_size = 16;
constexpr size_t mac_size = crypto_box_MACBYTES;
constexpr size_t cookie_size = 96;
constexpr size_t key_size = crypto_box_PUBLICKEYBYTES;

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

std::string_view view(const std::array<unsigned char, key_size>& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

ZmtpCurveClient::ZmtpCurveClient(std::string_view server_key, const CurveKeys& keys) : keys_{keys} {
    if (sodium_init() < 0) throw std::runtime_error{"libsodium cannot start"};
    if (server_key.size() != key_size) throw std::invalid_argument{"server key is not 32 bytes"};
    std::memcpy(server_key_.data(), server_key.data(), key_size);
    crypto_box_keypair(own_public_.data(), own_secret_.data());
}

ZmtpCurveClient::~ZmtpCurveClient() {
    sodium_memzero(own_secret_.data(), own_secret_.size());
    sodium_memzero(shared_.data(), shared_.size());
}

ZmtpCurveClient::Nonce ZmtpCurveClient::nonce(std::string_view prefix, std::string_view rest) {
    Nonce out{};
    std::memcpy(out.data(), prefix.data(), prefix.size());
    std::memcpy(out.data() + prefix.size(), rest.data(), rest.size());
    return out;
}

std::string ZmtpCurveClient::next_short_nonce() {
    std::string out;
    zmtp::append_be(out, own_nonce_++, short_nonce_size);
    return out;
}

bool ZmtpCurveClient::peer_nonce_grows(std::string_view short_nonce) {
    const uint64_t value = zmtp::read_be(short_nonce);
    if (value <= peer_nonce_) return false;
    peer_nonce_ = value;
    return true;
}

// Version 1.0, 72 bytes of padding (a HELLO is as long as the WELCOME it asks for),
// the short-term key, the short nonce, and a box of 64 zeros to the server's long-term key.
std::optional<std::string> ZmtpCurveClient::hello() {
    const std::string short_nonce = next_short_nonce();
    const auto full = nonce("CurveZMQHELLO---", short_nonce);
    const std::string zeros(64, '\0');
    std::string box(mac_size + zeros.size(), '\0');
    if (crypto_box_easy(bytes(box), bytes(zeros), zeros.size(), full.data(), server_key_.data(),
                        own_secret_.data()) != 0)
        return std::nullopt;
    std::string data{"\x01\x00", 2};
    data.append(72, '\0');
    data.append(view(own_public_));
    data.append(short_nonce);
    data.append(box);
    return zmtp::command("HELLO", data);
}

std::optional<std::string> ZmtpCurveClient::initiate(std::string_view welcome) {
    // A long nonce, then a box of the server's short-term key and its cookie.
    constexpr size_t plain_size = key_size + cookie_size;
    if (welcome.size() != long_nonce_size + mac_size + plain_size) return std::nullopt;
    const auto welcome_nonce = nonce("WELCOME-", welcome.substr(0, long_nonce_size));
    std::string plain(plain_size, '\0');
    const std::string_view box = welcome.substr(long_nonce_size);
    if (crypto_box_open_easy(bytes(plain), bytes(box), box.size(), welcome_nonce.data(),
                             server_key_.data(), own_secret_.data()) != 0)
        return std::nullopt;
    std::memcpy(server_short_.data(), plain.data(), key_size);
    cookie_ = plain.substr(key_size);
    if (crypto_box_beforenm(shared_.data(), server_short_.data(), own_secret_.data()) != 0)
        return std::nullopt;

    // The vouch: this link's short-term key and the server's long-term one, boxed from
    // the long-term key of this side to the server's short-term key.
    std::string vouch_nonce(long_nonce_size, '\0');
    randombytes_buf(vouch_nonce.data(), vouch_nonce.size());
    std::string vouch_plain{view(own_public_)};
    vouch_plain.append(view(server_key_));
    std::string vouch(mac_size + vouch_plain.size(), '\0');
    const auto vouch_full = nonce("VOUCH---", vouch_nonce);
    if (crypto_box_easy(bytes(vouch), bytes(vouch_plain), vouch_plain.size(), vouch_full.data(),
                        server_short_.data(), bytes(keys_.secret_key)) != 0)
        return std::nullopt;

    std::string plain_initiate = keys_.public_key;
    plain_initiate.append(vouch_nonce);
    plain_initiate.append(vouch);
    plain_initiate.append(zmtp::own_metadata());
    const std::string short_nonce = next_short_nonce();
    const auto full = nonce("CurveZMQINITIATE", short_nonce);
    std::string initiate_box(mac_size + plain_initiate.size(), '\0');
    crypto_box_easy_afternm(bytes(initiate_box), bytes(plain_initiate), plain_initiate.size(),
                            full.data(), shared_.data());
    std::string data = cookie_;
    data.append(short_nonce);
    data.append(initiate_box);
    return zmtp::command("INITIATE", data);
}

std::optional<std::string> ZmtpCurveClient::ready(std::string_view data) {
    if (data.size() < short_nonce_size + mac_size) return std::nullopt;
    const std::string_view short_nonce = data.substr(0, short_nonce_size);
    const auto full = nonce("CurveZMQREADY---", short_nonce);
    const std::string_view box = data.substr(short_nonce_size);
    std::string metadata(box.size() - mac_size, '\0');
    if (crypto_box_open_easy_afternm(bytes(metadata), bytes(box), box.size(), full.data(),
                                     shared_.data()) != 0 ||
        !peer_nonce_grows(short_nonce))
        return std::nullopt;
    return metadata;
}

// The short nonce, then a box of the frame's flags (bit 0 more, bit 1 command) and body.
std::string ZmtpCurveClient::encode(std::string_view body, bool more, bool command) {
    std::string plain;
    plain.reserve(1 + body.size());
    plain.push_back(static_cast<char>((more ? 0x01 : 0) | (command ? 0x02 : 0)));
    plain.append(body);
    const std::string short_nonce = next_short_nonce();
    const auto full = nonce("CurveZMQMESSAGEC", short_nonce);
    std::string out;
    out.reserve(8 + short_nonce_size + mac_size + plain.size());
    out.append("\x07MESSAGE");
    out.append(short_nonce);
    const size_t box_at = out.size();
    out.resize(box_at + mac_size + plain.size());
    crypto_box_easy_afternm(bytes(out) + box_at, bytes(plain), plain.size(), full.data(),
                            shared_.data());
    return out;
}

std::optional<ZmtpCurveClient::Frame> ZmtpCurveClient::decode(std::string_view message) {
    constexpr std::string_view name = "\x07MESSAGE";
    if (message.size() < name.size() + short_nonce_size + mac_size + 1 ||
        message.substr(0, name.size()) != name)
        return std::nullopt;
    const std::string_view short_nonce = message.substr(name.size(), short_nonce_size);
    const std::string_view box = message.substr(name.size() + short_nonce_size);
    const auto full = nonce("CurveZMQMESSAGES", short_nonce);
    std::string plain(box.size() - mac_size, '\0');
    if (crypto_box_open_easy_afternm(bytes(plain), bytes(box), box.size(), full.data(),
                                     shared_.data()) != 0 ||
        !peer_nonce_grows(short_nonce))
        return std::nullopt;
    const auto flags = static_cast<uint8_t>(plain[0]);
    plain.erase(0, 1);
    return Frame{std::move(plain), (flags & 0x01) != 0, (flags & 0x02) != 0};
}

}  // namespace quarnmq::detail
