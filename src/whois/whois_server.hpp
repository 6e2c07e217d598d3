// The WHOIS server: listener and event loop, query intake, reply delivery and the
// resolution of single records through the name-service daemon.
//
// Threads. The main thread runs MainLoop and so the event loop: the listener, every
// client socket, HandleConnRead, the delivery of answers and every member below the
// "loop thread only" line belong to it, and the members that only it may run check so. The
// messaging library's threads (started by MQ) run the reply callbacks: the lookup core's
// (LookupCore), whose completion writes the answer's text and hands it back to the loop
// thread through the query's AnswerDelivery, and GetAddress's; of the server they touch
// only `mq` and `lookups_`, set in the constructor and never changed.
//
// A stop (SIGTERM or SIGINT) drains: the connections in the backlog of a listener of its
// own are accepted, the listener closes (under socket activation the service manager
// keeps the socket, so connections that come later wait in its backlog for the next
// process), connections that have sent nothing close after idle_grace, those with a
// partial query after twice that, every query under way is answered, and the process
// ends with status 0 once all are, or when drain_limit has passed. A second stop signal
// ends it at once. SIGHUP and SIGUSR1 leave it serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "crypto/vns_type.hpp"
#include "front_door/admission.hpp"
#include "front_door/answer_rate.hpp"
#include "front_door/front_door.hpp"
#include "front_door/idle_connections.hpp"
#include "lookup/concurrent_resolution.hpp"
#include "lookup/lookup_core.hpp"
#include "quarnmq/address.hpp"
#include "quarnmq/quarnmq.hpp"
#include "status/lookup_log.hpp"
#include "status/metrics_text.hpp"
#include "whois/query_gatherer.hpp"
#include "whois/whois_text.hpp"

// Held by pointer only, or named in a declaration; the files that use them include
// their headers.
struct ComposedAnswer;
class MQ;
class ProxyIntake;
class ServiceStatus;
class TrustedSources;
namespace uvlite {
class Loop;
class Signal;
class Tcp;
class Timer;
}  // namespace uvlite

class WhoisServer : public std::enable_shared_from_this<WhoisServer> {
  public:
    using Completion = std::function<void(std::optional<std::string> value)>;

    // Queries under way at once, for the whole server and for one connection, and client
    // connections open at once (at most; the descriptor limit may leave fewer,
    // connection_cap). At the server's cap a block that comes is held back (Admission).
    // A connection's first whole query is its only one: it stops reading there, since the
    // first answer closes it and the answers to later ones would reach nobody.
    static constexpr unsigned max_queries = 1024;
    static constexpr unsigned max_queries_per_connection = 1;
    static constexpr unsigned max_connections = 16384;
    // Each query under way (of either front end) has its names-to-owners request, then at
    // most a window of resolves, with the library at once: at the cap all of them fit among
    // the requests it holds while the daemon link is down. No callback on a query's road
    // blocks; the cap still shrinks with the library's capacity (QueryCap), so that a
    // server short of threads takes fewer queries than its workers can run.
    static_assert(max_queries * (ConcurrentResolution::window + 1) <=
                  quarnmq::QuarnMQ::max_held_requests);
    // A connection with no query under way that sends nothing for this long is closed.
    static constexpr std::chrono::milliseconds idle_timeout{30000};
    // How soon a connection whose handle could not be made (no memory) is tried again.
    static constexpr std::chrono::milliseconds accept_retry_interval{100};
    // The longest GetAddress waits: the library's request time-out and a margin.
    static constexpr std::chrono::milliseconds resolution_wait_limit =
        quarnmq::QuarnMQ::default_request_timeout + std::chrono::milliseconds{5000};
    // The longest one query waits, from its intake: the deadline of its resolves, which the
    // library ends there; a record whose resolve has not come back by then is shown as no
    // resolution could be had, and none is sent past it.
    static constexpr std::chrono::milliseconds query_wait_limit{20000};
    // The longest a stop waits for the queries under way: every one of them has its answer
    // within query_wait_limit of its intake, which came before the stop; the margin is
    // for composing and handing the last answers over.
    static constexpr std::chrono::milliseconds drain_limit =
        query_wait_limit + std::chrono::milliseconds{1000};
    // How long a stop leaves connections that have sent nothing yet to send their query
    // (one accepted just before the stop has its query on the way); a partial query gets
    // twice that for its line end.
    static constexpr std::chrono::milliseconds idle_grace{500};
    // The listen backlog, of a socket the server binds itself and of one passed to it
    // (listen() sets it anew: the socket unit's Backlog= says the same). Connections that
    // do not fit have their SYN dropped and retried a second later, whoever sent them: a
    // backlog of a restart's worth keeps one flooding address from filling it for others.
    // The kernel caps it at net.core.somaxconn (4,096 by default).
    static constexpr int listen_backlog = 4096;
    // How long a passed socket is left to the kernel's backlog while the daemon link is
    // not up yet: a server started behind a socket that holds connections (a restart)
    // answers them with the daemon, not without it, unless the daemon stays away.
    static constexpr std::chrono::milliseconds link_wait_limit{2000};

    // Takes the default loop and starts the daemon connection; must then be owned by a
    // shared_ptr. Exceptions of the messaging library pass through.
    WhoisServer(quarnmq::address remote, std::pair<std::string, std::string> bindAddress,
                bool verbose);

    ~WhoisServer();

    WhoisServer(const WhoisServer&) = delete;
    WhoisServer& operator=(const WhoisServer&) = delete;

    // Listens on passed (a listening socket handed over by the service manager; from the
    // moment the daemon link is up, or link_wait_limit has passed) or else on bindAddress,
    // resolved, and runs the loop. Returns the exit status 1 when the address
    // cannot be resolved or has no IPv4 entry; ends the process with status 1 when the
    // listener cannot bind or listen, and with status 0 when a stop has drained.
    int MainLoop(std::optional<int> passed);

    // Before MainLoop: connections from these sources send a PROXY header first, which
    // names their client (ProxyIntake). None by default.
    void TrustProxyHeaders(TrustedSources sources);
    // Before MainLoop: at most limit's answers per client address (AnswerRate); past it a
    // query gets AnswerRate::Refusal and no daemon request. Unbounded by default.
    void LimitAnswers(AnswerRate::Limit limit);

    // Loop thread: attaches the handlers to a new client socket, made with its
    // per-connection state as its user data (uvlite::Tcp::create_with<Client>).
    void setupConnection(std::shared_ptr<uvlite::Tcp> client);

    // The lookup core, for another front end (RDAP) too: its lookups go through the
    // server's daemon link, and their round trips count among the server's. The caller
    // writes its lookup line and counts it.
    LookupCore& lookups() { return lookups_; }
    // The loop, and what other front ends share with port 43: the lookup log and, with
    // -Q, the answer rate. Loop thread.
    const std::shared_ptr<uvlite::Loop>& event_loop() const { return loop; }
    const LookupLog& lookup_log() const { return lookup_log_; }
    AnswerRate* answer_rate() { return answer_rate_ ? &*answer_rate_ : nullptr; }
    // Loop thread: the server's figures for the metrics; its connection counts are
    // admission's, the RDAP connections among them.
    MetricsFigures Figures() const;
    // Loop thread: admission and the PROXY intake, for another front end's connections.
    FrontDoor front_door();
    // Before MainLoop: a stop runs stop first, which stops another front end's accepting.
    void OnStop(std::function<void()> stop);
    // Before MainLoop: SIGHUP runs reload, which returns its line, in place of the line
    // that says there is nothing to reload.
    void OnHangup(std::function<std::string()> reload);

    // Loop thread: takes one whole query from a client (its line end included, as it came)
    // and sends its name to the daemon.
    void HandleConnRead(uvlite::Tcp& socket, const char* data, uint64_t length);

    // A library thread (a reply callback), never the loop thread: it blocks until the daemon
    // has answered, or until queryDeadline at the latest. The decrypted record of name for
    // type, or no value; type -1, and any type once queryDeadline has passed, gives no value
    // at once, without asking.
    std::optional<std::string> GetAddress(std::string nameHashHex, std::string name, VNSType type,
                                          std::chrono::steady_clock::time_point queryDeadline =
                                              std::chrono::steady_clock::time_point::max());
    // Any thread. Calls completion once: at once for type -1, otherwise on a library thread.
    // The lookups resolve their records through the lookup core, not through these.
    void AsyncGetAddress(std::string nameHashHex, std::string name, VNSType type,
                         Completion completion);

    // Loop thread: writes answer (unless empty) to the client, closes it, counts it and
    // releases the query's place; started is the loop time (ms) of the query's intake,
    // logged what its lookup line's entry needs (LookupLog).
    // Reached through the query's AnswerDelivery from any thread.
    void DeliverAnswer(std::shared_ptr<uvlite::Tcp> socket, ComposedAnswer answer, uint64_t started,
                       const LookupLog::Pending& logged);

  private:
    struct Client;

    // Checked in every member that the loop thread alone may run.
    static constexpr const char* loop_thread_rule =
        "WhoisServer: the listener, the client sockets and admission belong to the loop thread; "
        "a library thread hands its answer over through the query's AnswerDelivery";

    void WatchSignals();
    std::optional<sockaddr_in> LookUp();
    void MakeListener();
    std::string OpenPassed(int fd);
    std::string Bind(const sockaddr_in& address);
    void Listen(const std::string& serving);
    [[noreturn]] void ListenerFailed(int status);
    void Stop();
    [[noreturn]] void Stopped(bool drained);
    void ReportServingError(int status);
    static size_t DescriptorConnectionCap();
    int AcceptOne();
    void TakeBacklog();
    void IdleTimeouts();
    void WatchDescriptors(int accepted);
    size_t QueryCap() const;
    void Intake(uvlite::Tcp& socket, const char* data, size_t count);
    void QueryStarted(uvlite::Tcp& socket);
    // With -Q: whether the query of socket is over its address's answer rate; if so it has
    // had its refusal, and Intake closes it without a daemon request.
    bool OverAnswerRate(uvlite::Tcp& socket);
    // The client socket's address as admission counts it; none when unknown.
    const ClientAddress* ClientOf(uvlite::Tcp& socket) const;
    // Closes an admitted connection through admission, as every close of one is, but for a
    // handler that throws (uvlite's guard closes that handle; Forget follows).
    void CloseClient(uvlite::Tcp& socket);
    // After every event told to admission: carries out what it decided.
    void Carry();

    // What admission's effects without a connection do here.
    struct Driver final : AdmissionDriver {
        explicit Driver(WhoisServer& server_) : server{server_} {}
        void Accept() override;
        void NextTurn() override;
        void Line(std::string line) override;
        void ReportLater(uint64_t delay) override;
        void Drained() override;
        void Threw() noexcept override;
        WhoisServer& server;
    };

    std::shared_ptr<uvlite::Loop> loop;
    // Loop thread only; before mq, whose link changes it receives.
    std::shared_ptr<ServiceStatus> status_;
    std::shared_ptr<MQ> mq;
    std::pair<std::string, std::string> bindAddress;
    LookupCore lookups_;  // sends through mq

    // Loop thread only.
    std::shared_ptr<uvlite::Tcp> listener;
    Admission admission_;
    Driver driver_;
    bool handed_over_ = false;  // the query being taken reached its delivery
    std::string lookup_line_;   // a query's name as logged; its room kept for the next
    const LookupLog lookup_log_;
    QueryGatherer::Pool gathering_;
    std::shared_ptr<uvlite::Timer> accept_retry_;
    std::shared_ptr<uvlite::Timer> next_turn_;     // admission's work bounds of a turn start again
    std::shared_ptr<uvlite::Timer> report_timer_;  // admission's log lines that wait
    IdleConnections idle_;                         // before the connections that wait in it
    std::shared_ptr<uvlite::Timer> idle_timer_;    // for idle_'s first deadline
    uint64_t next_error_report_ = 0;               // loop time, ms
    uint64_t next_limit_read_ = 0;                 // loop time, ms
    int highest_descriptor_ = -1;                  // of the client connections so far
    uint64_t descriptor_limit_ = UINT64_MAX;       // RLIMIT_NOFILE's soft limit
    std::vector<std::shared_ptr<uvlite::Signal>> signals_;
    std::shared_ptr<uvlite::Timer> link_wait_;  // a passed socket waits for the link
    bool listener_passed_ = false;              // the service manager's: its backlog outlives us
    bool listening_ = false;
    std::shared_ptr<uvlite::Timer> drain_guard_;  // made when a stop begins
    std::shared_ptr<uvlite::Timer> idle_guard_;   // likewise
    std::unique_ptr<ProxyIntake> proxy_;          // with trusted sources only
    std::optional<AnswerRate> answer_rate_;       // with -Q only
    std::function<std::string()> hangup_;         // SIGHUP's reload, when something reloads
    std::function<void()> stop_others_;           // another front end's stop, when there is one
};
