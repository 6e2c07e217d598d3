// quarnd: a small name-service daemon. It loads its records from a JSON file, encrypts
// every value with a key derived from the record's name and answers the two record
// commands on one ROUTER socket until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <sodium.h>
#include <zmq.hpp>

#include "quarnd/curve_key.hpp"
#include "quarnd/encoding.hpp"
#include "quarnd/listen_url.hpp"
#include "quarnd/records.hpp"
#include "quarnd/server.hpp"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr unsigned max_delay_ms = 3600 * 1000;

struct CommandLine {
    std::string listen;
    std::string records;
    std::string key_file;  // default: the records file's path followed by ".key"
    unsigned delay_ms = 0;
    bool verbose = false;
};

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quarnd --listen URL --records FILE [--key-file PATH] [--delay-ms N] "
                 "[-v]\n"
                 "  URL: ipc://PATH, tcp://HOST:PORT or tcp+curve://HOST:PORT (port 0: any)\n");
}

std::optional<unsigned> parse_delay(const char* text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    if (stop == text || stop != end || error != std::errc() || value > max_delay_ms)
        return std::nullopt;
    return value;
}

// Returns the exit status to stop with when the command line is not one to run.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& line) {
    const option options[] = {{"listen", required_argument, nullptr, 'l'},
                              {"records", required_argument, nullptr, 'r'},
                              {"key-file", required_argument, nullptr, 'k'},
                              {"delay-ms", required_argument, nullptr, 'd'},
                              {"verbose", no_argument, nullptr, 'v'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "vh", options, nullptr)) != -1;) {
        switch (opt) {
            case 'l':
                line.listen = optarg;
                break;
            case 'r':
                line.records = optarg;
                break;
            case 'k':
                line.key_file = optarg;
                break;
            case 'v':
                line.verbose = true;
                break;
            case 'h':
                print_usage(stdout);
                return 0;
            case 'd':
                if (auto delay = parse_delay(optarg)) {
                    line.delay_ms = *delay;
                    break;
                }
                std::fprintf(stderr, "quarnd: --delay-ms takes 0 to %u\n", max_delay_ms);
                return exit_usage;
            default:
                print_usage(stderr);
                return exit_usage;
        }
    }
    if (optind != argc || line.listen.empty() || line.records.empty()) {
        print_usage(stderr);
        return exit_usage;
    }
    if (line.key_file.empty()) line.key_file = line.records + ".key";
    return std::nullopt;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// SIGINT and SIGTERM become readable events on the returned descriptor. Called before
// any thread starts, so that every later thread inherits the blocked mask.
int make_stop_fd() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return -1;
    return signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int run(const CommandLine& line) {
    quarnd::ListenUrl url = quarnd::ListenUrl::parse(line.listen);
    quarnd::RecordStore records = quarnd::RecordStore::load(line.records);
    say("loaded " + std::to_string(records.size()) + " records from " + line.records);

    std::optional<quarnd::CurveKey> key;
    if (url.curve) {
        key.emplace(quarnd::CurveKey::load_or_create(line.key_file));
        const auto& public_key = key->public_key();
        say("public key: " +
            quarnd::to_hex({reinterpret_cast<const char*>(public_key.data()), public_key.size()}));
    }

    int stop_fd = make_stop_fd();
    if (stop_fd < 0) throw std::runtime_error(std::string("signals: ") + std::strerror(errno));
    std::optional<quarnd::Server> server;
    try {
        server.emplace(
            records, url, key ? &*key : nullptr,
            quarnd::Server::Options{std::chrono::milliseconds(line.delay_ms), line.verbose});
    } catch (const zmq::error_t& e) {
        throw std::runtime_error("cannot listen on " + line.listen + ": " + e.what());
    }
    say("listening on " + server->url());
    server->run(stop_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (auto status = parse_command_line(argc, argv, line)) return *status;
    if (sodium_init() < 0) {
        std::fprintf(stderr, "quarnd: cannot initialise libsodium\n");
        return exit_failure;
    }
    try {
        return run(line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarnd: %s\n", e.what());
        return exit_failure;
    }
}
