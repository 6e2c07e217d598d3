#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "daemon/mq.hpp"
#include "whois/whois_server.hpp"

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
    lookups_.records().resolve(
        nameHashHex, name, type, std::chrono::steady_clock::time_point::max(),
        [completion = std::move(completion)](ValueState state, std::string value) {
            completion(state == ValueState::decrypted ? std::optional<std::string>{std::move(value)}
                                                      : std::nullopt);
        });
}
