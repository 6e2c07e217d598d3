// The daemon's records: loaded once from a JSON file, each value encrypted at load time
// and looked up by name hash afterwards. Read-only once loaded.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnd/name_crypto.hpp"

namespace quarnd {

enum RecordType : int { zorvel = 0, vesknet = 2 };

struct Record {
    RecordType type;
    std::string encrypted_value_hex;  // hex of ciphertext || tag
    nlohmann::json shown;             // further members of the record, passed through as given
    std::string resolve_reply;        // the whole rpc.vns_resolve reply body, built at load
};

// Why a records file was refused; the message names the file and the record at fault.
class RecordsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RecordStore {
  public:
    // Throws RecordsError.
    static RecordStore load(const std::string& path);
    // The records of a JSON text; origin names the text in error messages. Throws
    // RecordsError.
    static RecordStore parse(std::string_view json_text, const std::string& origin);

    // The records of one name, in file order; nullptr when the name has none.
    const std::vector<Record>* find(const NameHash& hash) const;
    size_t size() const { return count_; }

  private:
    // A BLAKE2b digest is uniformly distributed already: its first bytes are a fine hash.
    struct HashOfNameHash {
        size_t operator()(const NameHash& hash) const {
            size_t h;
            std::memcpy(&h, hash.data(), sizeof h);
            return h;
        }
    };

    std::unordered_map<NameHash, std::vector<Record>, HashOfNameHash> by_hash_;
    size_t count_ = 0;
};

}  // namespace quarnd
