// The entry point of quarn-whois: reads the command line, builds the one server and hands
// the main thread to the server's event loop, which watches the signals.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bind_port.hpp"
#include "console/console_line.hpp"
#include "console/log_text.hpp"
#include "quarnmq/address.hpp"
#include "service/passed_socket.hpp"
#include "http_listener.hpp"
#include "metrics_serving.hpp"
#include "rdap_serving.hpp"
#include "standard_descriptors.hpp"
#include "lookup/reply_memory.hpp"
#include "front_door/trusted_sources.hpp"
#include "whois/whois_server.hpp"

namespace {

constexpr const char* default_rpc_url = "ipc:///var/lib/quarn/quarnd.sock";

// The usage line is the original one: -T (trusted PROXY header sources) is an extension
// beyond its option string, told in the manual page.
int printhelp(std::string name) {
    write_line(stdout, {"usage: ", name, " -[h|v] [-r rpcurl | -P bindport | -H bindhost]"});
    return 0;
}

// Every client costs a descriptor: allow as many as the hard limit does.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char* argv[]) {
    map_large_blocks_apart();
    open_missing_standard_descriptors();
    quarnmq::address remote{default_rpc_url};
    bool verbose = false;
    std::string bindPort = "whois";
    std::string bindHost = "0.0.0.0";
    TrustedSources trusted;
    std::optional<AnswerRate::Limit> answer_rate;
    RdapOptions rdap;
    std::vector<std::pair<std::string, std::string>> metrics;  // host, port

    for (int option; (option = getopt(argc, argv, "hvr:P:H:T:Q:R:C:K:M:")) != -1;) {
        switch (option) {
            case 'h':
                return printhelp(argc > 0 ? argv[0] : "");
            case 'v':
                verbose = true;
                break;
            case 'r':
                try {
                    remote = quarnmq::address{optarg};
                } catch (const std::exception& error) {
                    write_line(stderr, {"invalid -r address: ", error.what()});
                    return 1;
                }
                break;
            case 'P':
                if (!acceptable_bind_port(optarg)) {
                    write_line(stderr, {"invalid -P port: ", optarg, " (must be 1 to 65535)"});
                    return 1;
                }
                bindPort = optarg;
                break;
            case 'H':
                bindHost = optarg;
                break;
            case 'T':  // repeatable: every prefix given is trusted
                if (const auto why = trusted.Add(optarg)) {
                    write_line(stderr, {"invalid -T source: ", *why});
                    return 1;
                }
                break;
            case 'Q':
                answer_rate = AnswerRate::Parse(optarg);
                if (!answer_rate) {
                    write_line(stderr, {"invalid -Q rate: ", log_text(optarg),
                                        " (COUNT/SECONDS, whole numbers from 1, such as 20/60)"});
                    return 1;
                }
                break;
            case 'R':  // repeatable: every listener given serves RDAP
                if (auto listener = parse_http_listener(optarg, "0.0.0.0")) {
                    rdap.listeners.push_back(std::move(*listener));
                } else {
                    write_line(stderr, {"invalid -R listener: ", log_text(optarg),
                                        " ([HOST:]PORT, an IPv6 host in brackets)"});
                    return 1;
                }
                break;
            case 'M':  // repeatable; without a host, loopback only: metrics are not public
                if (auto listener = parse_http_listener(optarg, "127.0.0.1")) {
                    metrics.push_back(std::move(*listener));
                } else {
                    write_line(stderr, {"invalid -M listener: ", log_text(optarg),
                                        " ([HOST:]PORT, an IPv6 host in brackets)"});
                    return 1;
                }
                break;
            case 'C':
                rdap.certificate = optarg;
                break;
            case 'K':
                rdap.key = optarg;
                break;
            default:  // getopt has written its diagnostic
                break;
        }
    }

    if (rdap.certificate.empty() != rdap.key.empty()) {
        write_line(stderr, {"invalid -C/-K: HTTPS needs both a certificate (-C) and its key "
                            "(-K)"});
        return 1;
    }

    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    if (sodium_init() < 0) {
        write_line(stderr, {"cannot start: libsodium failed to initialise"});
        return 1;
    }

    PassedListeners passed;
    try {
        passed = passed_listeners();
    } catch (const std::exception& error) {
        write_line(stderr, {"cannot start: ", error.what()});
        return 1;
    }

    if (!rdap.certificate.empty() && rdap.listeners.empty() && passed.rdap.empty()) {
        write_line(stderr, {"invalid -C/-K: no RDAP listener to serve HTTPS on (-R, or a "
                            "socket passed as rdap)"});
        return 1;
    }

    std::shared_ptr<WhoisServer> server;
    try {
        server = std::make_shared<WhoisServer>(std::move(remote),
                                               std::make_pair(bindHost, bindPort), verbose);
    } catch (const std::exception& error) {
        write_line(stderr, {"cannot start the daemon connection: ", error.what()});
        return 1;
    }

    int status = 1;
    std::unique_ptr<RdapFrontEnd> rdap_front_end;  // these serve until the process ends
    std::unique_ptr<MetricsEndpoint> metrics_endpoint;
    try {
        server->TrustProxyHeaders(std::move(trusted));
        if (answer_rate) server->LimitAnswers(*answer_rate);
        rdap.passed = std::move(passed.rdap);
        if (!rdap.listeners.empty() || !rdap.passed.empty())
            rdap_front_end = serve_rdap(server, rdap);
        if (!metrics.empty())
            metrics_endpoint = serve_metrics(server, rdap_front_end.get(), metrics);
        status = server->MainLoop(passed.whois);
    } catch (const std::exception& error) {  // a handle or a signal watcher not to be had
        write_line(stderr, {"cannot start: ", error.what()});
        flush_console();
        std::_Exit(1);  // the messaging library's threads are running: no exit handlers
    }
    server.reset();
    return status;
}
