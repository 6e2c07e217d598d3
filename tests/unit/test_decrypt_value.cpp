// Record value decryption against known answers made outside this code base (see
// tests/fixtures/make_record_vectors.py), and everything it must refuse.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/decrypt_value.hpp"

namespace {

struct RecordVector {
    std::string name;
    VNSType type;
    std::string nonce;       // hex
    std::string plaintext;   // bytes
    std::string ciphertext;  // hex, tag included
};

std::vector<RecordVector> load_vectors() {
    std::ifstream in{QUARN_FIXTURES_DIR "/record_vectors.json"};
    const auto json = nlohmann::json::parse(in);
    std::vector<RecordVector> vectors;
    for (const auto& r : json.at("records")) {
        std::string plaintext;
        const std::string hex = r.at("plaintext");
        for (size_t i = 0; i < hex.size(); i += 2) {
            plaintext += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        vectors.push_back(
            {r.at("name"), r.at("type"), r.at("nonce"), plaintext, r.at("ciphertext")});
    }
    return vectors;
}

std::optional<std::string> decrypt(const RecordVector& v) {
    return decrypt_value(v.ciphertext, v.nonce, v.name, v.type);
}

const std::vector<RecordVector>& vectors() {
    static const std::vector<RecordVector> loaded = load_vectors();
    return loaded;
}

const RecordVector& vector_of_type(VNSType type) {
    for (const auto& v : vectors()) {
        if (v.type == type) return v;
    }
    throw std::logic_error{"no fixture vector of type " + std::to_string(type)};
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Puts another digit at position i, so the byte it belongs to changes.
std::string flip_digit(std::string hex, size_t i) {
    hex[i] = hex[i] == '0' ? '1' : '0';
    return hex;
}

TEST(DecryptValue, ReproducesTheKnownPlaintexts) {
    ASSERT_GE(vectors().size(), 3u);
    for (const auto& v : vectors()) {
        const auto plaintext = decrypt(v);
        ASSERT_TRUE(plaintext.has_value()) << v.name;
        EXPECT_EQ(*plaintext, v.plaintext) << v.name;
        EXPECT_EQ(plaintext->size(), v.type == 0 ? 33u : 32u) << v.name;
    }
}

TEST(DecryptValue, HexCaseDoesNotMatter) {
    for (const auto& v : vectors()) {
        EXPECT_EQ(decrypt_value(upper(v.ciphertext), v.nonce, v.name, v.type), v.plaintext);
        EXPECT_EQ(decrypt_value(v.ciphertext, upper(v.nonce), v.name, v.type), v.plaintext);
        EXPECT_EQ(decrypt_value(upper(v.ciphertext), upper(v.nonce), v.name, v.type), v.plaintext);
    }
}

// Each case alters one input of a vector that decrypts; none may give a value.
TEST(DecryptValue, RefusesEveryAlteredInput) {
    const RecordVector& zorvel = vector_of_type(0);
    const RecordVector& vesknet = vector_of_type(2);
    using Alter = std::function<void(RecordVector&)>;
    const struct {
        const char* what;
        const RecordVector& base;
        Alter alter;
    } cases[] = {
        {"type 1", zorvel, [](RecordVector& v) { v.type = 1; }},
        {"type 3", vesknet, [](RecordVector& v) { v.type = 3; }},
        {"type -1", zorvel, [](RecordVector& v) { v.type = -1; }},
        {"33-byte value as type 2", zorvel, [](RecordVector& v) { v.type = 2; }},
        {"32-byte value as type 0", vesknet, [](RecordVector& v) { v.type = 0; }},
        {"empty ciphertext", zorvel, [](RecordVector& v) { v.ciphertext.clear(); }},
        {"15-byte ciphertext", vesknet, [](RecordVector& v) { v.ciphertext.resize(30); }},
        {"one byte short", zorvel, [](RecordVector& v) { v.ciphertext.resize(96); }},
        {"one byte over", vesknet, [](RecordVector& v) { v.ciphertext += "00"; }},
        {"name differs in case", zorvel, [](RecordVector& v) { v.name[0] = 'A'; }},
        {"name with a byte more", vesknet, [](RecordVector& v) { v.name += '.'; }},
        {"empty name", zorvel, [](RecordVector& v) { v.name.clear(); }},
        {"odd hex in ciphertext", zorvel, [](RecordVector& v) { v.ciphertext += "0"; }},
        {"non-hex in ciphertext", vesknet, [](RecordVector& v) { v.ciphertext[10] = 'g'; }},
        {"odd hex in nonce", zorvel, [](RecordVector& v) { v.nonce.pop_back(); }},
        {"non-hex in nonce", vesknet, [](RecordVector& v) { v.nonce[0] = ' '; }},
        {"23-byte nonce", zorvel, [](RecordVector& v) { v.nonce.resize(46); }},
        {"25-byte nonce", vesknet, [](RecordVector& v) { v.nonce += "00"; }},
        {"empty nonce", zorvel, [](RecordVector& v) { v.nonce.clear(); }},
    };
    for (const auto& c : cases) {
        RecordVector altered = c.base;
        c.alter(altered);
        EXPECT_EQ(decrypt(altered), std::nullopt) << c.what;
    }
}

// Any changed byte of the ciphertext (its last 16 are the tag) or of the nonce fails
// authentication.
TEST(DecryptValue, RefusesAnyChangedByte) {
    for (const auto& v : vectors()) {
        for (size_t i = 1; i < v.ciphertext.size(); i += 2) {
            RecordVector altered = v;
            altered.ciphertext = flip_digit(v.ciphertext, i);
            EXPECT_EQ(decrypt(altered), std::nullopt) << v.name << ": ciphertext byte " << i / 2;
        }
        for (size_t i = 1; i < v.nonce.size(); i += 2) {
            RecordVector altered = v;
            altered.nonce = flip_digit(v.nonce, i);
            EXPECT_EQ(decrypt(altered), std::nullopt) << v.name << ": nonce byte " << i / 2;
        }
    }
}

// Library threads decrypt at the same time, the first calls racing to set up libsodium.
TEST(DecryptValue, DecryptsOnSeveralThreadsAtOnce) {
    constexpr int thread_count = 4;
    std::vector<int> successes(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& v : vectors()) successes[t] += decrypt(v) == v.plaintext;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(successes[t], 20 * static_cast<int>(vectors().size())) << "thread " << t;
    }
}

}  // namespace
