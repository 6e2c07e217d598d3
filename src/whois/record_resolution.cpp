#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "whois/resolve_reply.hpp"
#include "whois/whois_server.hpp"

namespace {

// The resolve reply handler: owns the completion and what decryption needs.
struct ResolveReply {
    WhoisServer::Completion completion;
    std::string name;
    VNSType type;

    void operator()(bool success, const std::vector<std::string>& parts) const {
        completion(read_resolve_reply(success, parts, name, type));
    }
};

}  // namespace

std::optional<std::string> WhoisServer::GetAddress(std::string nameHashHex, std::string name,
                                                   VNSType type) {
    std::promise<std::optional<std::string>> promise;
    // The promise outlives the completion's one call: the wait below ends only after it.
    AsyncGetAddress(
        std::move(nameHashHex), std::move(name), type,
        [&promise](std::optional<std::string> value) { promise.set_value(std::move(value)); });
    return promise.get_future().get();
}

void WhoisServer::AsyncGetAddress(std::string nameHashHex, std::string name, VNSType type,
                                  Completion completion) {
    if (type == vns::unresolvable) {
        completion(std::nullopt);
        return;
    }
    std::string body = nlohmann::json{{"name_hash", std::move(nameHashHex)}, {"type", type}}.dump();
    mq->request("rpc.vns_resolve", ResolveReply{std::move(completion), std::move(name), type},
                body);
}
