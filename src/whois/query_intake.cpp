#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <vector>

#include "console/console_line.hpp"
#include "console/log_text.hpp"
#include "daemon/mq.hpp"
#include "quarnc/base64.hpp"
#include "quarnc/hex.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/tcp.hpp"
#include "whois/answer_delivery.hpp"
#include "whois/compose_answer.hpp"
#include "whois/reply_memory.hpp"
#include "whois/whois_server.hpp"

namespace {

using NameHash = std::array<unsigned char, 32>;

// {"entries":[{"name_hash":"<base64>","types":[2,0]}]}, as the JSON library would print
// it; written out directly because base64 needs no escaping, which spares the loop
// thread building a document per query.
std::string names_to_owners_body(const NameHash& hash) {
    constexpr std::string_view head = R"({"entries":[{"name_hash":")";
    constexpr std::string_view tail = R"(","types":[2,0]}]})";
    static_assert(vns::vesknet == 2 && vns::zorvel == 0, "the types in tail");
    std::string body;
    body.reserve(head.size() + quarnc::to_base64_size(hash.size()) + tail.size());
    body += head;
    // Encoded in place: no string of its own for the base64.
    using Encoder = quarnc::base64_encoder<NameHash::const_iterator>;
    std::copy(Encoder{hash.begin(), hash.end()}, Encoder{hash.end(), hash.end()},
              std::back_inserter(body));
    body += tail;
    return body;
}

// The owners reply handler with its reply context. The messaging library keeps a copy
// until the reply has been handled, on one of its threads. The client socket travels in
// the delivery, which ends the query whatever happens here.
struct OwnersReply {
    std::shared_ptr<WhoisServer> server;
    std::string name;
    NameHash name_hash;
    std::shared_ptr<AnswerDelivery> delivery;
    std::chrono::steady_clock::time_point deadline;  // the query's whole wait ends here

    void operator()(bool success, std::vector<std::string> parts) const {
        WhoisServer* resolver = server.get();
        Resolver resolve = [resolver, until = deadline](std::string hashHex, std::string forName,
                                                        VNSType type) {
            return resolver->GetAddress(std::move(hashHex), std::move(forName), type, until);
        };
        deliver_composed(*delivery, [&] {
            return compose_answer(success, parts, name,
                                  quarnc::to_hex(name_hash.begin(), name_hash.end()), resolve);
        });
        release_reply_memory(parts);
    }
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
    write_line(stdout, {"lookup name : ", log_text(name)});

    NameHash hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
                       0);
    std::string body = names_to_owners_body(hash);
    auto delivery = std::make_shared<AnswerDelivery>(
        loop, [server = shared_from_this(), client = socket.shared_from_this(),
               started = uv_now(loop->raw())](std::string answer) {
            server->DeliverAnswer(client, std::move(answer), started);
        });
    OwnersReply reply{shared_from_this(), std::move(name), hash, std::move(delivery), deadline};
    // From here on the query's place is released by its delivery, whatever happens.
    QueryStarted(socket);
    mq->request("rpc.vns_names_to_owners", std::move(reply), body);
}
