#include "metrics_serving.hpp"

#include <algorithm>
#include <stdexcept>

#include "status/metrics_text.hpp"

std::unique_ptr<MetricsEndpoint> serve_metrics(
    const std::shared_ptr<WhoisServer>& server, const RdapFrontEnd* rdap,
    const std::vector<std::pair<std::string, std::string>>& listeners) {
    auto endpoint = std::make_unique<MetricsEndpoint>(server->event_loop(), [server, rdap] {
        MetricsFigures figures = server->Figures();
        if (rdap != nullptr) {
            // Admission counts the RDAP connections with port 43's.
            figures.rdap_open = rdap->open();
            figures.whois_open -= std::min(figures.whois_open, *figures.rdap_open);
        }
        return metrics_text(figures);
    });
    for (const auto& [host, port] : listeners) {
        try {
            endpoint->Listen(host, port);
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error{"-M " + host + ":" + port + ": " + failure.what()};
        }
    }
    return endpoint;
}
