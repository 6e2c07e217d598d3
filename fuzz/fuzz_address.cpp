// Fuzzes the parser of daemon addresses: it refuses with std::invalid_argument naming the
// text, and an accepted address is consistent and survives a round trip through its
// transport endpoint.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/require.hpp"
#include "quarnmq/address.hpp"

namespace {

using quarnmq::address;

void check_accepted(const address& parsed) {
    const bool curve = parsed.protocol == address::proto::tcp_curve ||
                       parsed.protocol == address::proto::ipc_curve;
    require(parsed.curve() == curve, "curve() follows the protocol");
    require(parsed.pubkey.size() == (curve ? 32u : 0u), "a curve address has a 32-byte key");

    const std::string endpoint = parsed.zmq_address();
    require(!endpoint.empty(), "an address has a transport endpoint");
    if (parsed.tcp()) {
        require(!parsed.host.empty() && parsed.port != 0 && parsed.path.empty(),
                "a tcp address has a host and a port");
        require(endpoint.rfind("tcp://", 0) == 0, "a tcp endpoint is tcp://");
    } else {
        require(!parsed.path.empty() && parsed.host.empty(), "an ipc address has a path");
        require(endpoint == "ipc://" + parsed.path, "an ipc endpoint is ipc://PATH");
    }

    const address again{endpoint};  // uncaught if refused: the fuzzer reports it
    require(!again.curve() && again.tcp() == parsed.tcp(), "the endpoint keeps the transport");
    require(again.host == parsed.host && again.port == parsed.port && again.path == parsed.path,
            "the endpoint parses to the same host, port and path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    std::optional<address> parsed;
    try {
        parsed.emplace(url);
    } catch (const std::invalid_argument& refused) {
        // The message is a C string: a NUL in the text cuts it short.
        if (url.find('\0') == std::string_view::npos)
            require(std::string_view{refused.what()}.find(url) != std::string_view::npos,
                    "a refusal names the text");
        return 0;
    }
    check_accepted(*parsed);
    return 0;
}
