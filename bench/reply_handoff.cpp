// The cost of handing a reply to its callback: the messaging library against a running
// quarnd, WINDOW chains of rpc.vns_resolve requests in flight, each reply's callback
// sending its chain's next request. Run twice, with the callbacks on the library's workers
// and then on its I/O thread (inline_reply_callback); prints for each requests/s and this
// process's CPU time and context switches per request, after a warm-up of its own.
//
//   build/quarnd --listen ipc:///tmp/quarnd-bench.sock --records examples/records.json &
//   build-bench/reply_handoff ipc:///tmp/quarnd-bench.sock [REQUESTS [WINDOW]]
//
// REQUESTS defaults to 100000 a run, WINDOW to 64. A run stops after 60 s at most.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/control_messages.hpp"
#include "quarnmq/quarnmq.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto run_limit = std::chrono::seconds(60);

// One run's chains: requests sent and answered so far, of total.
struct Chains {
    Chains(quarnmq::QuarnMQ& mq_, quarnmq::ConnectionID to_, std::string body_,
           bool on_io_thread_, long total_)
        : mq{mq_}, to{to_}, body{std::move(body_)}, on_io_thread{on_io_thread_}, total{total_} {}

    quarnmq::QuarnMQ& mq;
    quarnmq::ConnectionID to;
    std::string body;
    bool on_io_thread;
    long total;
    std::atomic<long> sent{0};
    std::atomic<long> failed{0};
    long answered = 0;  // under mutex
    std::mutex mutex;
    std::condition_variable all_answered;
};

void send_next(Chains& chains) {
    if (chains.sent.fetch_add(1) >= chains.total) return;
    auto answered = [&chains](bool success, std::vector<std::string>) {
        if (!success) chains.failed.fetch_add(1);
        send_next(chains);
        std::lock_guard lock{chains.mutex};
        if (++chains.answered == chains.total) chains.all_answered.notify_all();
    };
    chains.mq.request(chains.to, "rpc.vns_resolve",
                      chains.on_io_thread ? quarnmq::inline_reply_callback(answered)
                                          : quarnmq::reply_callback(answered),
                      chains.body);
}

struct Usage {
    double cpu_s;
    long switches;
};

Usage usage() {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    return {now.ru_utime.tv_sec + now.ru_stime.tv_sec +
                (now.ru_utime.tv_usec + now.ru_stime.tv_usec) / 1e6,
            now.ru_nvcsw + now.ru_nivcsw};
}

// Runs requests through window chains; false when they did not all come back in time.
bool run(quarnmq::QuarnMQ& mq, quarnmq::ConnectionID to, const std::string& body,
         bool on_io_thread, long requests, long window, const char* label) {
    Chains chains{mq, to, body, on_io_thread, requests};
    const Usage before = usage();
    const auto start = Clock::now();
    for (long i = 0; i < window; ++i) send_next(chains);
    std::unique_lock lock{chains.mutex};
    const bool done = chains.all_answered.wait_until(
        lock, start + run_limit, [&] { return chains.answered == chains.total; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usage();
    if (label)
        std::printf("%-22s %9.0f requests/s %7.1f us CPU/request %6.2f switches/request%s\n",
                    label, chains.answered / seconds,
                    (after.cpu_s - before.cpu_s) * 1e6 / requests,
                    static_cast<double>(after.switches - before.switches) / requests,
                    chains.failed.load() != 0 ? " (some failed)" : "");
    return done && chains.failed.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: reply_handoff ENDPOINT [REQUESTS [WINDOW]]\n");
        return 2;
    }
    const long requests = argc > 2 ? std::atol(argv[2]) : 100000;
    const long window = argc > 3 ? std::atol(argv[3]) : 64;
    if (requests < 1 || window < 1) {
        std::fprintf(stderr, "reply_handoff: REQUESTS and WINDOW must be positive\n");
        return 2;
    }
    quarnmq::QuarnMQ mq{[](quarnmq::LogLevel, const char*, int, std::string message) {
                            std::fprintf(stderr, "%s\n", message.c_str());
                        },
                        quarnmq::LogLevel::warn};
    mq.start();
    const quarnmq::ConnectionID to = mq.connect_remote(quarnmq::address{argv[1]}, {}, {});
    // Any body will do: the daemon's answer (found or not) costs it the same either way.
    const std::string body = R"({"name_hash":"00","type":2})";
    bool ok = true;
    for (const bool on_io_thread : {false, true}) {
        ok = run(mq, to, body, on_io_thread, requests / 10, window, nullptr) && ok;  // warm-up
        ok = run(mq, to, body, on_io_thread, requests, window,
                 on_io_thread ? "on the I/O thread" : "on workers") && ok;
    }
    return ok ? 0 : 1;
}
