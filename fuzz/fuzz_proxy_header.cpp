// Fuzzes the PROXY header read: the input is cut into reads at points its first byte
// picks. However it is cut, the outcome, the header's length and the address are the
// same; a header never takes more than its bound, nor a byte of another read than the
// one that completes it past that read's end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/require.hpp"
#include "front_door/proxy_header.hpp"

namespace {

struct Seen {
    ProxyHeader::Outcome outcome = ProxyHeader::Outcome::more;
    size_t length = 0;  // bytes of the header, all reads together
    bool has_source = false;
    sockaddr_storage source{};
};

Seen read_in(const uint8_t* data, size_t size, size_t step) {
    ProxyHeader header;
    Seen seen;
    for (size_t at = 0; at < size && seen.outcome == ProxyHeader::Outcome::more;) {
        const size_t count = std::min(step, size - at);
        seen.outcome = header.read(reinterpret_cast<const char*>(data + at), count);
        if (seen.outcome == ProxyHeader::Outcome::done) {
            require(header.consumed() <= count, "a header takes no byte past its read");
            seen.length = at + header.consumed();
            seen.has_source = header.source().has_value();
            if (seen.has_source) seen.source = *header.source();
        }
        at += count;
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 17;
    ++data, --size;
    const Seen whole = read_in(data, size, size == 0 ? 1 : size);
    const Seen cut = read_in(data, size, step);
    require(whole.outcome == cut.outcome, "the cut into reads does not change the outcome");
    if (whole.outcome != ProxyHeader::Outcome::done) return 0;
    require(whole.length == cut.length, "nor the header's length");
    require(whole.length <= ProxyHeader::v2_limit, "a header stays within its bound");
    if (data[0] == 'P') require(whole.length <= ProxyHeader::v1_limit, "a v1 line within 107");
    require(whole.has_source == cut.has_source &&
                (!whole.has_source ||
                 std::memcmp(&whole.source, &cut.source, sizeof whole.source) == 0),
            "nor the address");
    return 0;
}
