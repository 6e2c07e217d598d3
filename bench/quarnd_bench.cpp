// Throughput of a running quarnd: several DEALER clients, each on its own thread, keep a
// window of rpc.vns_resolve requests in flight and count the replies. Prints requests/s
// and the median round trip of a request.
//
//   build/quarnd --listen ipc:///tmp/quarnd-bench.sock --records examples/records.json &
//   build/quarnd_bench ipc:///tmp/quarnd-bench.sock [NAME [TYPE [CLIENTS [REQUESTS [WINDOW]]]]]
//
// NAME and TYPE pick the record asked for (default alice.vesk, 2); REQUESTS is per client;
// WINDOW (default 128) is the requests each client keeps in flight. One client with a
// window of 1 gives the bare round trip through libzmq, the floor of what the server adds
// per daemon request. Every client stops after its requests, after 60 s, or when no reply
// came for 2 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "quarnd/encoding.hpp"
#include "quarnd/name_crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long default_window = 128;  // requests in flight per client, below the socket HWM
constexpr auto run_limit = std::chrono::seconds(60);
constexpr auto reply_timeout = std::chrono::seconds(2);

struct ClientResult {
    long replies = 0;
    long failures = 0;  // replies that were not a found record
    std::vector<double> round_trips_us;
};

ClientResult run_client(zmq::context_t& context, const std::string& endpoint,
                        const std::string& body, long requests, long window) {
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);

    ClientResult result;
    result.round_trips_us.reserve(requests);
    std::vector<Clock::time_point> sent_at(requests);  // by request number, the tag
    long sent = 0;
    auto send_next = [&] {
        char tag[24];  // the tag is the first 15 digits
        std::snprintf(tag, sizeof tag, "%015ld", sent);
        sent_at[sent++] = Clock::now();
        socket.send(zmq::str_buffer("rpc.vns_resolve"), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(tag, 15), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(body), zmq::send_flags::none);
    };
    while (sent < std::min(requests, window)) send_next();

    auto deadline = Clock::now() + run_limit;
    std::vector<zmq::message_t> reply;
    while (result.replies < requests && Clock::now() < deadline) {
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, reply_timeout) == 0) break;
        reply.clear();
        if (!zmq::recv_multipart(socket, std::back_inserter(reply))) continue;
        ++result.replies;
        if (reply.size() >= 2) {
            const long number = std::atol(reply[1].to_string().c_str());
            if (number >= 0 && number < sent)
                result.round_trips_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent_at[number])
                        .count());
        }
        bool found = reply.size() == 4 && reply[2].to_string_view() == "200" &&
                     reply[3].to_string_view() != "{}";
        if (!found) ++result.failures;
        if (sent < requests) send_next();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || sodium_init() < 0) {
        std::fprintf(stderr,
                     "usage: quarnd_bench ENDPOINT [NAME [TYPE [CLIENTS [REQUESTS [WINDOW]]]]]\n");
        return 2;
    }
    std::string endpoint = argv[1];
    std::string name = argc > 2 ? argv[2] : "alice.vesk";
    int type = argc > 3 ? std::atoi(argv[3]) : 2;
    int clients = argc > 4 ? std::atoi(argv[4]) : 4;
    long requests = argc > 5 ? std::atol(argv[5]) : 250000;
    long window = argc > 6 ? std::atol(argv[6]) : default_window;
    if (clients < 1 || requests < 1 || window < 1) {
        std::fprintf(stderr, "quarnd_bench: CLIENTS, REQUESTS and WINDOW must be positive\n");
        return 2;
    }

    quarnd::NameHash hash = quarnd::name_hash(name);
    std::string body = "{\"name_hash\":\"" +
                       quarnd::to_hex({reinterpret_cast<const char*>(hash.data()), hash.size()}) +
                       "\",\"type\":" + std::to_string(type) + "}";

    zmq::context_t context(1);
    std::vector<ClientResult> results(clients);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    // One thread per client; each touches only its own socket and its own result slot.
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(
            [&, i] { results[i] = run_client(context, endpoint, body, requests, window); });
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    ClientResult total;
    for (const auto& r : results) {
        total.replies += r.replies;
        total.failures += r.failures;
        total.round_trips_us.insert(total.round_trips_us.end(), r.round_trips_us.begin(),
                                    r.round_trips_us.end());
    }
    auto& trips = total.round_trips_us;
    double p50 = 0;
    if (!trips.empty()) {
        std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
        p50 = trips[trips.size() / 2];
    }
    std::printf(
        "%d clients, window %ld, %ld replies (%ld not found or failed) in %.3f s: "
        "%.0f requests/s, round trip p50 %.0f us\n",
        clients, window, total.replies, total.failures, seconds, total.replies / seconds, p50);
    return total.replies == clients * requests && total.failures == 0 ? 0 : 1;
}
