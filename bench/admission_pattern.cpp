// Benchmark (e)'s pattern through the admission core alone, without sockets: 14,900 idle
// connections of three addresses, then 1,100 clients of one address that connect, send
// one query, are answered and go, at a query cap of 1,024 (so that some of them wait
// with a held block). Prints the core's time per answer and the effects it decides per
// answer, to set beside the loop thread's time per answer in the server.
//
//     admission_pattern [ANSWERS]
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "front_door/admission.hpp"

namespace {

constexpr size_t idle_connections = 14900;
constexpr size_t clients = 1100;
constexpr size_t query_cap = 1024;
constexpr size_t connection_cap = 16384;
constexpr char query[] = "name\r\n";

struct Counts {
    long reads = 0, timers = 0, closes = 0, intakes = 0;
};

class Connection final : public AdmittedConnection {
  public:
    explicit Connection(Counts& counts) : counts_{counts} {}
    void Read(bool) override { ++counts_.reads; }
    void IdleTimer(bool) override { ++counts_.timers; }
    void Close() noexcept override { ++counts_.closes; }
    bool InputWaiting() const override { return false; }
    void Intake(const char*, size_t) override { ++counts_.intakes; }
    bool ResetByPeer() const override { return false; }

  private:
    Counts& counts_;
};

class Driver final : public AdmissionDriver {
    void Accept() override {}
    void NextTurn() override {}
    void Line(std::string) override {}
    void ReportLater(uint64_t) override {}
    void Drained() override {}
    void Threw() noexcept override {}
};

ClientAddress Address(const char* text) {
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return ClientAddress::of(peer);
}

}  // namespace

int main(int argc, char** argv) {
    const long answers = argc > 1 ? std::atol(argv[1]) : 2000000;
    uint64_t clock = 0;
    Admission admission{[] { return query_cap; }, connection_cap, 1, [&clock] { return clock; }};
    Driver driver;
    Counts counts;

    std::vector<std::unique_ptr<Connection>> idle;
    const ClientAddress holders[] = {Address("127.0.0.1"), Address("127.0.0.2"),
                                     Address("127.0.0.3")};
    for (size_t i = 0; i < idle_connections; ++i) {
        idle.push_back(std::make_unique<Connection>(counts));
        admission.Accepted(*idle.back(), holders[i % 3]);
        carry_out(admission, driver);
    }

    const ClientAddress client = Address("127.0.1.2");
    std::deque<std::unique_ptr<Connection>> active;  // in the order they connected
    auto connect = [&] {
        active.push_back(std::make_unique<Connection>(counts));
        Connection& connection = *active.back();
        admission.Accepted(connection, client);
        carry_out(admission, driver);
        if (admission.Block(connection, query, sizeof query - 1))
            connection.Intake(query, sizeof query - 1);
        carry_out(admission, driver);
    };
    for (size_t i = 0; i < clients; ++i) connect();

    counts = Counts{};
    const auto began = std::chrono::steady_clock::now();
    for (long answered = 0; answered < answers;) {
        // The longest-waiting client with its query under way is answered and goes; one
        // whose block is held waits its turn.
        std::unique_ptr<Connection> connection = std::move(active.front());
        active.pop_front();
        if (connection->queries() == 0) {
            active.push_back(std::move(connection));
            continue;
        }
        admission.Close(*connection);
        admission.QueryFinished(connection.get());
        carry_out(admission, driver);
        admission.Forget(*connection);
        carry_out(admission, driver);
        connection.reset();
        if (++answered % 100 == 0) {  // a loop turn, a millisecond, every 100 answers
            ++clock;
            admission.TurnBegins();
            carry_out(admission, driver);
        }
        connect();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
    const auto per = [answers](long count) { return static_cast<double>(count) / answers; };
    std::printf(
        "%ld answers: %.0f ns per answer in admission; per answer %.2f read, %.2f idle "
        "timer, %.2f close and %.2f query effects\n",
        answers, ns / answers, per(counts.reads), per(counts.timers), per(counts.closes),
        per(counts.intakes));
    return 0;
}
