// A remote's messages read frame by frame as the frames arrive: REPLY, the tag, the parts.
// Every bound is applied before a frame's body is read, so that a message that breaks one
// (a frame over max_frame_bytes, more than QuarnMQ::max_reply_parts parts or
// QuarnMQ::max_reply_bytes bytes, a tag nobody waits for, no REPLY in front) is dropped
// from that frame on without being held: its further frames are skipped as they come.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarnmq::detail {

class ReplyReader {
  public:
    // The largest frame taken from a remote. An honest reply lists one name's entries or
    // holds one record value, a few KiB at the most; 16 MiB leaves room for thousands of
    // times that and still bounds what a faulty or hostile remote (or anyone on a plain
    // tcp:// path) can make this process hold.
    static constexpr uint64_t max_frame_bytes = 16 << 20;
    // Longer than any tag this library makes.
    static constexpr uint64_t max_tag_bytes = 256;

    enum class Outcome {
        answered,     // tag and parts: a whole reply
        over_bounds,  // tag: its reply broke a bound and is being dropped
        unknown_tag,  // tag (empty when over max_tag_bytes)
        not_a_reply,
    };
    using Wanted = std::function<bool(const std::string& tag)>;
    using Done = std::function<void(Outcome, std::string tag, std::vector<std::string> parts)>;

    ReplyReader(Wanted wanted, Done done) : wanted_{std::move(wanted)}, done_{std::move(done)} {}

    // Whether the next frame, of this size, is to be read into memory and given to frame();
    // if not, it goes to skipped() once it has gone by.
    bool wants(uint64_t size);
    void frame(std::string body, bool more);
    void skipped(bool more);

  private:
    void drop(Outcome outcome);
    void next(bool more);

    const Wanted wanted_;
    const Done done_;
    size_t index_ = 0;  // of the frame in its message
    bool dropping_ = false;
    std::string tag_;
    std::vector<std::string> parts_;
    uint64_t bytes_ = 0;
};

}  // namespace quarnmq::detail
