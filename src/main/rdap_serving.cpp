#include "rdap_serving.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lookup/lookup_completion.hpp"
#include "uvlite/loop.hpp"

namespace {

// An RDAP lookup's completion: the domain object of the result (or the error of its
// outcome), posted to the loop for the request that waits.
struct RdapAnswering final : LookupCompletion {
    RdapAnswering(std::shared_ptr<uvlite::Loop> loop_, std::string self_url_,
                  RdapFrontEnd::Answered answered_)
        : loop{std::move(loop_)}, self_url{std::move(self_url_)}, answered{std::move(answered_)} {}

    void complete(LookupResult result) override {
        RdapAnswer answer;
        try {
            answer = compose_domain(result, self_url);
        } catch (const std::exception& failure) {
            answer.body = rdap_error_body(500, failure.what());
        }
        loop->post([answered = std::move(answered), answer = std::move(answer)]() mutable {
            answered(std::move(answer));
        });
    }

    const std::shared_ptr<uvlite::Loop> loop;
    const std::string self_url;
    RdapFrontEnd::Answered answered;
};

}  // namespace

std::unique_ptr<RdapFrontEnd> serve_rdap(const std::shared_ptr<WhoisServer>& server,
                                         const RdapOptions& options) {
    const std::shared_ptr<uvlite::Loop> loop = server->event_loop();
    auto look_up = [server, loop](std::string name, std::string self_url,
                                  RdapFrontEnd::Answered answered) {
        server->lookups().look_up(
            std::move(name), std::chrono::steady_clock::now() + WhoisServer::query_wait_limit,
            std::make_unique<RdapAnswering>(loop, std::move(self_url), std::move(answered)));
    };
    auto front = std::make_unique<RdapFrontEnd>(loop, server->front_door(), std::move(look_up),
                                                server->lookup_log(), server->answer_rate());
    if (!options.certificate.empty()) front->UseTls(options.certificate, options.key);
    for (const auto& [host, port] : options.listeners) {
        try {
            front->Listen(host, port);
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error{"-R " + host + ":" + port + ": " + failure.what()};
        }
    }
    for (int fd : options.passed) front->ListenOn(fd);
    RdapFrontEnd* serving = front.get();
    server->OnStop([serving] { serving->StopAccepting(); });
    if (front->tls()) {
        RdapFrontEnd* reloading = front.get();
        server->OnHangup([reloading]() -> std::string {
            const std::string why = reloading->ReloadTls();
            if (why.empty()) return "read the RDAP certificate and key again";
            return "kept the RDAP certificate and key in use: " + why;
        });
    }
    return front;
}
