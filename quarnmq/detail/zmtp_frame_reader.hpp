// Splits a ZMTP 3 byte stream into frames as its bytes arrive, in pieces of any size. It
// holds at most the one frame being read, and only when its sink takes it: a frame the sink
// skips is discarded byte by byte as it comes, whatever size its header announces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnmq::detail {

class ZmtpFrameReader {
  public:
    struct Header {
        uint64_t size = 0;
        bool more = false;
        bool command = false;
    };
    enum class Take { body, skip, refuse };

    // Called in the stream's order. A sink that returns refuse or false ends the stream.
    class Sink {
      public:
        virtual ~Sink() = default;
        // Whether the frame is worth reading into memory, before any of its body.
        virtual Take take(const Header& header) = 0;
        // A taken frame, whole.
        virtual bool frame(const Header& header, std::string body) = 0;
        // A skipped frame, once its last byte has gone by.
        virtual bool skipped(const Header& header) = 0;
    };

    // Reads the bytes; false once the stream is broken (a reserved flag set, a command
    // marked as followed by more, or a refusal of the sink), after which nothing is read.
    bool feed(std::string_view bytes, Sink& sink);
    bool broken() const { return broken_; }

  private:
    bool header_byte(uint8_t byte, Sink& sink);
    bool body_begins(Sink& sink);
    bool body_ends(Sink& sink);

    enum class State { flags, size, body };
    State state_ = State::flags;
    Header header_;
    size_t size_bytes_left_ = 0;
    uint64_t body_left_ = 0;
    bool taking_ = false;
    bool broken_ = false;
    std::string body_;
};

}  // namespace quarnmq::detail
