#include "lookup/resolve_reply.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/decrypt_value.hpp"
#include "lookup/daemon_json.hpp"

namespace {

using nlohmann::json;

// Keeps the root object's "encrypted_value" and "nonce" when they are strings (the last of
// a key that comes twice, as the library keeps it); every other value is read, not built.
class ResolveReader {
  public:
    std::optional<std::string> encrypted_value, nonce;

    bool wants_scalar() const { return skipping_ == 0 && depth_ == 1 && field_; }
    // A string is taken as the lexer made it; any other scalar is no string.
    void text(std::string& value) { *field_ = std::move(value); }
    void scalar(json&&) { field_->reset(); }
    void open(json::value_t kind) {
        if (skipping_ != 0 || depth_ != 0 || kind != json::value_t::object) {
            // A container where a field stands is no string, and a root list holds no field.
            if (skipping_ == 0 && field_) field_->reset();
            ++skipping_;
            return;
        }
        ++depth_;
    }
    void key(const std::string& key) {
        if (skipping_ != 0) return;
        field_ = key == "encrypted_value" ? &encrypted_value : key == "nonce" ? &nonce : nullptr;
    }
    void close() {
        if (skipping_ != 0)
            --skipping_;
        else
            --depth_;
    }

  private:
    int depth_ = 0;  // 1 inside the root object
    size_t skipping_ = 0;
    std::optional<std::string>* field_ = nullptr;  // where the member that comes goes
};

}  // namespace

std::string resolve_request_body(const std::string& name_hash_hex, VNSType type) {
    // Written out directly when the hash needs no escaping (hex never does), which spares a
    // library thread building and printing a document per resolve.
    const bool plain = std::all_of(name_hash_hex.begin(), name_hash_hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!plain) return json{{"name_hash", name_hash_hex}, {"type", type}}.dump();
    constexpr std::string_view head = R"({"name_hash":")";
    constexpr std::string_view middle = R"(","type":)";
    char number[16];
    char* number_end = std::to_chars(number, number + sizeof number, type).ptr;
    std::string body;
    body.reserve(head.size() + name_hash_hex.size() + middle.size() + sizeof number + 1);
    body += head;
    body += name_hash_hex;
    body += middle;
    body.append(number, number_end);
    body += '}';
    return body;
}

std::optional<std::string> read_resolve_reply(bool success, const std::vector<std::string>& parts,
                                              const std::string& name, VNSType type) noexcept {
    if (!success || parts.size() < 2) return std::nullopt;
    try {
        ResolveReader reply;
        read_daemon_json(parts[1], reply);
        if (!reply.nonce || !reply.encrypted_value) return std::nullopt;
        return decrypt_value(*reply.encrypted_value, *reply.nonce, name, type);
    } catch (...) {
        // An expected outcome, not a fault: a reply that is not JSON, or whose members
        // are missing or of another type, has no value, and the answer says so.
        return std::nullopt;
    }
}
