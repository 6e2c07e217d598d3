#include "quarnmq/detail/zmtp_frame_reader.hpp"

#include <algorithm>

#include "quarnmq/detail/zmtp_commands.hpp"

namespace quarnmq::detail {

bool ZmtpFrameReader::feed(std::string_view bytes, Sink& sink) {
    while (!broken_ && !bytes.empty()) {
        if (state_ != State::body) {
            if (!header_byte(static_cast<uint8_t>(bytes.front()), sink)) broken_ = true;
            bytes.remove_prefix(1);
            continue;
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(body_left_, bytes.size()));
        if (taking_) body_.append(bytes.data(), count);
        bytes.remove_prefix(count);
        body_left_ -= count;
        if (body_left_ == 0 && !body_ends(sink)) broken_ = true;
    }
    return !broken_;
}

bool ZmtpFrameReader::header_byte(uint8_t byte, Sink& sink) {
    if (state_ == State::flags) {
        constexpr uint8_t known = zmtp::flag_more | zmtp::flag_long | zmtp::flag_command;
        if ((byte & ~known) != 0) return false;
        header_ = Header{0, (byte & zmtp::flag_more) != 0, (byte & zmtp::flag_command) != 0};
        if (header_.command && header_.more) return false;
        size_bytes_left_ = (byte & zmtp::flag_long) != 0 ? 8 : 1;
        state_ = State::size;
        return true;
    }
    header_.size = header_.size << 8 | byte;
    if (--size_bytes_left_ > 0) return true;
    // A long size's top bit is reserved: no stream carries 2^63 bytes.
    if (header_.size >> 63) return false;
    return body_begins(sink);
}

bool ZmtpFrameReader::body_begins(Sink& sink) {
    const Take take = sink.take(header_);
    if (take == Take::refuse) return false;
    taking_ = take == Take::body;
    body_.clear();
    if (taking_) body_.reserve(static_cast<size_t>(header_.size));
    body_left_ = header_.size;
    state_ = State::body;
    return body_left_ > 0 || body_ends(sink);
}

bool ZmtpFrameReader::body_ends(Sink& sink) {
    state_ = State::flags;
    if (!taking_) return sink.skipped(header_);
    std::string body;
    body.swap(body_);
    return sink.frame(header_, std::move(body));
}

}  // namespace quarnmq::detail
