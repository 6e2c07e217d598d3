// Where a lookup's records are resolved: the daemon in the server, a fake in the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "crypto/vns_type.hpp"
#include "lookup/lookup_result.hpp"

class RecordSource {
  public:
    // The record's value (decrypted: its plaintext) or why there is none.
    using Done = std::function<void(ValueState state, std::string value)>;

    virtual ~RecordSource() = default;

    // Any thread. Resolves name's record of type and calls done once: on a library
    // thread, or at once on the calling thread (a type without a value, a deadline
    // passed); by deadline at the latest, unanswered then.
    virtual void resolve(const std::string& name_hash_hex, const std::string& name, VNSType type,
                         std::chrono::steady_clock::time_point deadline, Done done) = 0;
};
