#include <chrono>
#include <memory>
#include <utility>

#include "console/console_line.hpp"
#include "console/log_text.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/tcp.hpp"
#include "whois/answer_delivery.hpp"
#include "whois/whois_server.hpp"
#include "whois/whois_text.hpp"

namespace {

// A port 43 lookup's completion, made at intake: its answer's text, handed to the query's
// one delivery, which ends the query whatever happens on the way.
struct WhoisAnswering final : LookupCompletion {
    template <typename OnLoop>
    WhoisAnswering(std::shared_ptr<uvlite::Loop> loop, OnLoop on_loop)
        : delivery{std::move(loop), std::move(on_loop)} {}

    void complete(LookupResult result) override {
        deliver_composed(delivery, [&] { return whois_text(result); });
    }
    size_t entries_to_resolve(const LookupResult& result) const override {
        return whois_entries_with_values(result);
    }

    AnswerDelivery delivery;
};

// The name is what comes before the query's line end, CR LF or LF; a query that ended
// with the client's stream has none.
size_t name_length(const char* query, uint64_t length) {
    if (length == 0 || query[length - 1] != '\n') return length;
    return length >= 2 && query[length - 2] == '\r' ? length - 2 : length - 1;
}

}  // namespace

void WhoisServer::HandleConnRead(uvlite::Tcp& socket, const char* data, uint64_t length) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    if (length < 3) {
        CloseClient(socket);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + query_wait_limit;
    std::string name{data, name_length(data, length)};
    lookup_line_.clear();
    append_log_text(lookup_line_, name);
    LookupLog::Pending logged = lookup_log_.Began(lookup_line_, ClientOf(socket));
    if (answer_rate_ && OverAnswerRate(socket)) {
        lookup_log_.Ended(logged, "whois", "over_rate", 0);
        return;
    }

    auto answering = std::make_unique<WhoisAnswering>(
        loop, [owner = shared_from_this(), client = socket.shared_from_this(),
               started = uv_now(loop->raw()), logged = std::move(logged)](ComposedAnswer answer) {
            owner->DeliverAnswer(client, std::move(answer), started, logged);
        });
    // From here on the query's place is released by its delivery, whatever happens.
    QueryStarted(socket);
    lookups_.look_up(std::move(name), deadline, std::move(answering));
}
