#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "console/console_line.hpp"
#include "console/log_text.hpp"
#include "daemon/mq.hpp"
#include "quarnc/base64.hpp"
#include "quarnc/hex.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/tcp.hpp"
#include "whois/answer_delivery.hpp"
#include "whois/whois_text.hpp"
#include "lookup/reply_memory.hpp"
#include "whois/whois_server.hpp"

namespace {

using NameHash = std::array<unsigned char, 32>;

// {"entries":[{"name_hash":"<base64>","types":[2,0]}]}, as the JSON library would print
// it; written out directly because base64 needs no escaping, which spares the loop
// thread building a document per query. Its length is fixed: it lives on the stack until
// it is encoded into the request's frame.
class OwnersBody {
  public:
    explicit OwnersBody(const NameHash& hash) {
        char* out = std::copy(head.begin(), head.end(), bytes_.data());
        using Encoder = quarnc::base64_encoder<NameHash::const_iterator>;
        out = std::copy(Encoder{hash.begin(), hash.end()}, Encoder{hash.end(), hash.end()}, out);
        std::copy(tail.begin(), tail.end(), out);
    }
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

  private:
    static constexpr std::string_view head = R"({"entries":[{"name_hash":")";
    static constexpr std::string_view tail = R"(","types":[2,0]}]})";
    static_assert(vns::vesknet == 2 && vns::zorvel == 0, "the types in tail");

    std::array<char, head.size() + quarnc::to_base64_size(NameHash{}.size()) + tail.size()> bytes_;
};

// The owners reply handler with its reply context and the query's delivery, all made in
// the one allocation of its reply callback, which the messaging library owns until the
// reply has been handled, on one of its threads. The client socket travels in the
// delivery, which ends the query whatever happens here.
struct OwnersReply {
    OwnersReply(std::shared_ptr<WhoisServer> server_, std::shared_ptr<uvlite::Loop> loop,
                std::string name_, const NameHash& hash,
                std::chrono::steady_clock::time_point deadline_,
                std::shared_ptr<uvlite::Tcp> client, uint64_t started, LookupLog::Pending logged)
        : server{std::move(server_)},
          name{std::move(name_)},
          name_hash{hash},
          deadline{deadline_},
          delivery{std::move(loop), [owner = server, client = std::move(client), started,
                                     logged = std::move(logged)](ComposedAnswer answer) {
                       owner->DeliverAnswer(client, std::move(answer), started, logged);
                   }} {}

    void operator()(bool success, std::vector<std::string> parts) {
        if (success) server->CountRoundTrip(deadline - WhoisServer::query_wait_limit);
        const Resolver resolve = server->ResolverUntil(deadline);
        deliver_composed(delivery, [&] {
            return compose_answer(success, parts, name,
                                  quarnc::to_hex(name_hash.begin(), name_hash.end()), resolve);
        });
        release_reply_memory(parts);
    }

    const std::shared_ptr<WhoisServer> server;
    const std::string name;
    const NameHash name_hash;
    // The query's whole wait ends here; it began as the request went, within microseconds.
    const std::chrono::steady_clock::time_point deadline;
    AnswerDelivery delivery;
};

// The owners reply of a lookup for another front end: the reply and the resolver of its
// records go to then, on the worker; the reply's memory is released after.
struct OwnersLookup {
    void operator()(bool success, std::vector<std::string> parts) {
        if (success) server->CountRoundTrip(deadline - WhoisServer::query_wait_limit);
        then(success, parts, quarnc::to_hex(name_hash.begin(), name_hash.end()),
             server->ResolverUntil(deadline));
        release_reply_memory(parts);
    }

    const std::shared_ptr<WhoisServer> server;
    const NameHash name_hash;
    const std::chrono::steady_clock::time_point deadline;  // query_wait_limit from the request
    const WhoisServer::OwnersHandler then;
};

NameHash hash_of(const std::string& name) {
    NameHash hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
                       0);
    return hash;
}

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

    const NameHash hash = hash_of(name);
    const OwnersBody body{hash};
    std::unique_ptr<quarnmq::ReplyCallback> reply = quarnmq::make_reply_callback<OwnersReply>(
        shared_from_this(), loop, std::move(name), hash, deadline, socket.shared_from_this(),
        uv_now(loop->raw()), std::move(logged));
    // From here on the query's place is released by its delivery, whatever happens.
    QueryStarted(socket);
    mq->request("rpc.vns_names_to_owners", std::move(reply), body.view());
}

Resolver WhoisServer::ResolverUntil(std::chrono::steady_clock::time_point deadline) {
    return [self = this, deadline](std::string hashHex, std::string forName, VNSType type) {
        return self->GetAddress(std::move(hashHex), std::move(forName), type, deadline);
    };
}

void WhoisServer::AskOwners(const std::string& name, OwnersHandler then) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    const NameHash hash = hash_of(name);
    const OwnersBody body{hash};
    mq->request("rpc.vns_names_to_owners",
                quarnmq::make_reply_callback<OwnersLookup>(
                    shared_from_this(), hash, std::chrono::steady_clock::now() + query_wait_limit,
                    std::move(then)),
                body.view());
}
