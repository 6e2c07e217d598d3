// The daemon's two commands as pure functions from a request body to a reply.
#pragma once

#include <string>
#include <string_view>

#include "quarnd/records.hpp"

namespace quarnd {

namespace status {
constexpr std::string_view ok = "200";
constexpr std::string_view bad_request = "400";
constexpr std::string_view unknown_command = "404";
}  // namespace status

struct ServiceReply {
    std::string_view status;
    std::string body;  // JSON for status ok, a short error text otherwise
};

// "rpc.vns_names_to_owners" and "rpc.vns_resolve"; never throws on any command or body.
ServiceReply handle_request(const RecordStore& store, std::string_view command,
                            std::string_view body);

}  // namespace quarnd
