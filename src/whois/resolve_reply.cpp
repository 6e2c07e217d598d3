#include "whois/resolve_reply.hpp"

#include <nlohmann/json.hpp>

#include "crypto/decrypt_value.hpp"
#include "whois/daemon_json.hpp"

std::optional<std::string> read_resolve_reply(bool success, const std::vector<std::string>& parts,
                                              const std::string& name, VNSType type) noexcept {
    if (!success || parts.size() < 2) return std::nullopt;
    try {
        const nlohmann::json reply = parse_daemon_json(parts[1]);
        auto nonce = reply.find("nonce");  // end() for a value that is not an object
        if (nonce == reply.end()) return std::nullopt;
        auto encrypted_value = reply.find("encrypted_value");
        if (encrypted_value == reply.end()) return std::nullopt;
        std::string ciphertext = encrypted_value->get<std::string>();
        return decrypt_value(std::move(ciphertext), nonce->get<std::string>(), name, type);
    } catch (...) {
        // An expected outcome, not a fault: a reply that is not JSON, or whose members
        // are missing or of another type, has no value, and the answer says so.
        return std::nullopt;
    }
}
