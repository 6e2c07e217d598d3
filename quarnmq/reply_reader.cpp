#include "quarnmq/detail/reply_reader.hpp"

#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

namespace {

constexpr std::string_view reply_frame = "REPLY";

}  // namespace

bool ReplyReader::wants(uint64_t size) {
    if (dropping_) return false;
    if (index_ == 0) {
        if (size == reply_frame.size()) return true;
        drop(Outcome::not_a_reply);
    } else if (index_ == 1) {
        if (size <= max_tag_bytes) return true;
        drop(Outcome::unknown_tag);
    } else {
        if (parts_.size() < QuarnMQ::max_reply_parts && size <= max_frame_bytes &&
            bytes_ + size <= QuarnMQ::max_reply_bytes)
            return true;
        drop(Outcome::over_bounds);
    }
    return false;
}

void ReplyReader::frame(std::string body, bool more) {
    if (index_ == 0) {
        if (body != reply_frame || !more) drop(Outcome::not_a_reply);
    } else if (index_ == 1) {
        tag_ = std::move(body);
        if (!wanted_(tag_)) drop(Outcome::unknown_tag);
    } else {
        bytes_ += body.size();
        parts_.push_back(std::move(body));
    }
    next(more);
}

void ReplyReader::skipped(bool more) {
    next(more);
}

void ReplyReader::drop(Outcome outcome) {
    dropping_ = true;
    parts_.clear();
    parts_.shrink_to_fit();
    // A tag over its bound was never read; the others are named.
    done_(outcome, outcome == Outcome::not_a_reply ? std::string{} : std::move(tag_), {});
}

void ReplyReader::next(bool more) {
    ++index_;
    if (more) return;
    if (!dropping_) done_(Outcome::answered, std::move(tag_), std::move(parts_));
    index_ = 0;
    dropping_ = false;
    tag_.clear();
    parts_ = {};
    bytes_ = 0;
}

}  // namespace quarnmq::detail
