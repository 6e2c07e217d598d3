#include "whois/query_gatherer.hpp"

#include <utility>

namespace {

constexpr const char* gatherer_rule =
    "query gathering: the loop thread only (the thread that made the pool, which runs the "
    "client sockets)";

bool ends_line(const char* data, size_t count) {
    return count != 0 && data[count - 1] == '\n';
}

}  // namespace

QueryGatherer::Outcome QueryGatherer::read(const char* data, size_t count, const Whole& whole,
                                           const Room& room) {
    QUARN_CHECK_THREAD(pool_.owner_, gatherer_rule);
    const size_t gathered = partial_.size() + count;
    const bool line_end = ends_line(data, count);
    if (gathered > query_limit || (gathered == query_limit && !line_end)) {
        clear();
        return Outcome::too_long;
    }
    // As a rule the whole query comes in one read, and is handed on without a copy.
    if (partial_.empty() && line_end) {
        whole(data, count);
        return Outcome::whole;
    }
    // Only bytes that wait take room: the ones that complete a query go on at once.
    if (!line_end && pool_.held_ + count > pool_.limit_ &&
        !(room && room(pool_.held_ + count - pool_.limit_) &&
          pool_.held_ + count <= pool_.limit_)) {
        clear();
        return Outcome::no_room;
    }
    partial_.append(data, count);
    pool_.held_ += count;
    if (!line_end) return Outcome::partial;
    hand_on(whole);
    return Outcome::whole;
}

void QueryGatherer::end(const Whole& whole) {
    QUARN_CHECK_THREAD(pool_.owner_, gatherer_rule);
    if (!partial_.empty()) hand_on(whole);
}

void QueryGatherer::clear() {
    QUARN_CHECK_THREAD(pool_.owner_, gatherer_rule);
    pool_.held_ -= partial_.size();
    std::string{}.swap(partial_);
}

// Taken out first: whole may close the connection, which clears this gatherer.
void QueryGatherer::hand_on(const Whole& whole) {
    std::string query = std::move(partial_);
    partial_.clear();
    pool_.held_ -= query.size();
    whole(query.data(), query.size());
}
