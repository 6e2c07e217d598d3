// Fuzzes the reading of a resolve reply. The input's bits choose a name and a record type
// from the known-answer vectors; "@ciphertext" and "@nonce" in the reply body stand for
// that vector's encrypted value and nonce, so mutated replies still reach the decryption.
// What the reader gives must be what the library's whole document of the reply gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/decrypt_value.hpp"
#include "fuzz/fuzzed_reply.hpp"
#include "fuzz/require.hpp"
#include "quarnc/hex.hpp"
#include "lookup/daemon_json.hpp"
#include "lookup/resolve_reply.hpp"

namespace {

struct Vector {
    std::string name;
    VNSType type;
    std::string ciphertext_hex, nonce_hex, plaintext;
};

// A name and the type asked for; the vector's value decrypts only when the types agree.
struct Case {
    const Vector* vector;
    VNSType asked;
};

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> loaded = [] {
        std::ifstream in{QUARN_FIXTURES_DIR "/record_vectors.json"};
        require(in.good(), "the known-answer vectors can be read");
        const nlohmann::json fixture = nlohmann::json::parse(in);
        std::vector<Vector> out;
        for (const auto& record : fixture.at("records"))
            out.push_back({record.at("name"), record.at("type"), record.at("ciphertext"),
                           record.at("nonce"),
                           quarnc::from_hex(record.at("plaintext").get<std::string>())});
        for (VNSType type : {0, 2})
            require(std::any_of(out.begin(), out.end(),
                                [type](const Vector& vector) { return vector.type == type; }),
                    "the vectors hold records of both types");
        return out;
    }();
    return loaded;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Vector& vector : vectors())
        for (VNSType asked : {vector.type, VNSType{0}, VNSType{2}, VNSType{1}, VNSType{-1}})
            out.push_back({&vector, asked});
    return out;
}

// What the reply gives read as the library's whole document: the reader that builds only
// the two members must agree with it.
std::optional<std::string> from_document(const FuzzedReply& reply, const Case& chosen) {
    if (!reply.success || reply.parts.size() < 2) return std::nullopt;
    try {
        const nlohmann::json document = parse_daemon_json(reply.parts[1]);
        auto nonce = document.find("nonce");
        auto encrypted_value = document.find("encrypted_value");
        if (nonce == document.end() || encrypted_value == document.end()) return std::nullopt;
        return decrypt_value(encrypted_value->get<std::string>(), nonce->get<std::string>(),
                             chosen.vector->name, chosen.asked);
    } catch (...) {
        return std::nullopt;
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<Case> all = cases();
    FuzzedReply reply = fuzzed_reply(data, size);
    const Case& chosen = all[reply.target_bits % all.size()];
    if (reply.parts.size() >= 2) {
        replace_all(reply.parts[1], "@ciphertext", chosen.vector->ciphertext_hex);
        replace_all(reply.parts[1], "@nonce", chosen.vector->nonce_hex);
    }

    const std::optional<std::string> value =
        read_resolve_reply(reply.success, reply.parts, chosen.vector->name, chosen.asked);
    require(value == from_document(reply, chosen), "the reply reads as its whole document");
    if (!value) return 0;
    require(chosen.asked == 0 || chosen.asked == 2, "only types 0 and 2 carry a value");
    require(value->size() == (chosen.asked == 0 ? 33u : 32u), "a value has 33 or 32 bytes");
    // Random mutation cannot forge a tag: whatever decrypts is the vector's own value.
    require(chosen.asked == chosen.vector->type && *value == chosen.vector->plaintext,
            "a value is the plaintext of the vector");
    return 0;
}
