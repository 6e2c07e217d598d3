// Names one connection of a QuarnMQ object.
#pragma once

#include <cstdint>
#include <string>

namespace quarnmq {

struct ConnectionID {
    ConnectionID() = default;
    ConnectionID(int64_t number) : id{number} {}

    // A connection addressed by the remote's public key rather than by number.
    bool sn() const { return id == -1; }

    int64_t id = 0;
    std::string pk;
    std::string route;
};

}  // namespace quarnmq
