#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "daemon/mq.hpp"
#include "whois/reply_memory.hpp"
#include "whois/resolve_reply.hpp"
#include "whois/whois_server.hpp"

namespace {

// The resolve reply handler: owns the completion and what decryption needs. It only reads,
// decrypts and completes, so the I/O thread runs it.
struct ResolveReply {
    WhoisServer::Completion completion;
    std::string name;
    VNSType type;

    void operator()(bool success, std::vector<std::string> parts) const {
        std::optional<std::string> value = read_resolve_reply(success, parts, name, type);
        release_reply_memory(parts);
        completion(std::move(value));
    }
};

}  // namespace

std::optional<std::string> WhoisServer::GetAddress(
    std::string nameHashHex, std::string name, VNSType type,
    std::chrono::steady_clock::time_point queryDeadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= queryDeadline) return std::nullopt;
    // Shared with the completion, which may still be fulfilling it when the wait ends, or
    // come long after a wait cut short by the query's deadline.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> future = promise->get_future();
    AsyncGetAddress(
        std::move(nameHashHex), std::move(name), type,
        [promise](std::optional<std::string> value) { promise->set_value(std::move(value)); });
    // The library calls every request back within its time-out; the bound only keeps a
    // delivery that can find no thread from holding this one for good.
    const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(queryDeadline - now),
                               resolution_wait_limit);
    if (!mq->wait_for_reply(future, wait)) return std::nullopt;
    return future.get();
}

void WhoisServer::AsyncGetAddress(std::string nameHashHex, std::string name, VNSType type,
                                  Completion completion) {
    if (type == vns::unresolvable) {
        completion(std::nullopt);
        return;
    }
    const std::string body = resolve_request_body(nameHashHex, type);
    mq->request("rpc.vns_resolve",
                quarnmq::make_inline_reply_callback<ResolveReply>(std::move(completion),
                                                                  std::move(name), type),
                body);
}
