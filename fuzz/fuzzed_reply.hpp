// A daemon reply made from fuzz input. The first byte chooses the success flag (bit 0) and
// the number of parts, 0 to 3 (bits 1-2); its bits 3-7 are left to the target. The rest of
// the input is the JSON body, parts[1]; parts[0] is a status text and parts[2] must be ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzedReply {
    bool success = false;
    std::vector<std::string> parts;
    uint8_t target_bits = 0;  // bits 3-7 of the first byte, shifted down
};

inline FuzzedReply fuzzed_reply(const uint8_t* data, size_t size) {
    FuzzedReply reply;
    if (size == 0) return reply;
    reply.success = (data[0] & 1) != 0;
    reply.target_bits = static_cast<uint8_t>(data[0] >> 3);
    const std::vector<std::string> all{"200", std::string(data + 1, data + size), "ignored"};
    reply.parts.assign(all.begin(), all.begin() + ((data[0] >> 1) & 3));
    return reply;
}
