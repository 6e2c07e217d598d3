#include "whois/whois_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "console/console_line.hpp"
#include "console/journal_entry.hpp"
#include "console/log_text.hpp"
#include "daemon/mq.hpp"
#include "front_door/connection_cap.hpp"
#include "front_door/proxy_intake.hpp"
#include "service/watchdog.hpp"
#include "status/service_status.hpp"
#include "uvlite/loop.hpp"
#include "uvlite/signal.hpp"
#include "uvlite/tcp.hpp"
#include "uvlite/timer.hpp"
#include "whois/whois_text.hpp"

namespace {

// What a client gets for a query past QueryGatherer::query_limit, its only answer.
constexpr char too_long_line[] = "; query too long: at most 65536 bytes, its line end included";
static_assert(QueryGatherer::query_limit == 65536, "the limit in too_long_line");

// A handle of the server's own, which every connection depends on (a shared timer, a
// signal watcher): a handler of it that throws is reported and the handle kept, armed as
// it was, since closing it would stop what it does for all of them.
template <typename HandleType>
std::shared_ptr<HandleType> Kept(std::shared_ptr<HandleType> handle) {
    handle->fault_policy(uvlite::FaultPolicy::keep);
    return handle;
}

}  // namespace

// Per-connection state: the client socket's user data, made in the socket's allocation and
// dropped when its close completes.
struct WhoisServer::Client final : AdmittedConnection, IdleConnections::Link {
    Client(uvlite::Tcp& socket_, std::shared_ptr<WhoisServer> server_)
        : server{std::move(server_)}, socket{socket_} {}
    ~Client() {
        IdleTimer(false);
        server->admission_.Forget(*this);
        server->Carry();
    }

    // The effects admission decides for this connection (carry_out calls these).
    void Read(bool on) override {
        if (!on)
            socket.read_stop();
        else if (socket.read_start() != 0)
            server->admission_.Close(*this);
    }
    void IdleTimer(bool on) override {
        if (on) {
            if (server->idle_.Wait(*this, uv_now(server->loop->raw()) + idle_timeout.count()))
                server->idle_timer_->start(idle_timeout);
        } else if (server->idle_.Stop(*this)) {
            server->idle_timer_->stop();
        }
    }
    void Close() noexcept override {
        socket.close();
        query.clear();
    }
    // A partial query counts, as does a partial header: the rest may be on the way.
    bool InputWaiting() const override {
        return query.held() != 0 || (header && header->begun()) || socket.unread_input();
    }
    void Intake(const char* data, size_t count) override { server->Intake(socket, data, count); }
    bool ResetByPeer() const override { return socket.reset_by_peer(); }

    // From a trusted source: arriving (reading its PROXY header, counted for no address)
    // until the header has named the client, then accepted as that client. Whatever
    // throws, throws before it arrives.
    void AwaitHeader(const sockaddr_storage& peer) {
        header = server->proxy_->Wait(peer, [this] {
            if (state() != Admission::State::arriving) return;  // closed meanwhile
            RefuseHeader("no PROXY header in time");
            server->Carry();
        });
        server->admission_.Arriving(*this);
        if (header->TakeArrived(socket.descriptor())) HeaderDone();
    }
    void RefuseHeader(const std::string& why) {
        server->proxy_->Refuse(header->peer(), why);
        server->admission_.Close(*this);
    }
    void HeaderDone() {
        const ClientAddress client = header->client();
        header.reset();
        try {
            server->admission_.Accepted(*this, client);
        } catch (const std::exception&) {
            server->admission_.Close(*this);  // no room for its address's state
        }
    }
    // The header's bytes; true when the rest of the read (if any) is the query's.
    bool HeaderRead(const char*& data, size_t& count) {
        switch (header->read(data, count)) {
            case ProxyHeader::Outcome::more:
                return false;
            case ProxyHeader::Outcome::malformed:
                RefuseHeader(std::string{"PROXY header malformed: "} + header->fault());
                return false;
            case ProxyHeader::Outcome::done:
                break;
        }
        data += header->consumed();
        count -= header->consumed();
        HeaderDone();
        return count != 0 && state() != Admission::State::closed;
    }

    // Bytes read: admission gets the queries whole.
    void Received(const char* data, size_t count) {
        if (header && !HeaderRead(data, count)) return server->Carry();
        const auto outcome = query.read(data, count, to_admission, room);
        server->admission_.Partial(*this, query.held());
        switch (outcome) {
            case QueryGatherer::Outcome::too_long:
                socket.write(too_long_line);
                [[fallthrough]];
            case QueryGatherer::Outcome::no_room:
                server->admission_.Close(*this);
                break;
            case QueryGatherer::Outcome::whole:
            case QueryGatherer::Outcome::partial:
                break;
        }
        server->Carry();
    }
    // The client ended its stream; what it sent of a query is that query.
    void Ended() {
        if (header && header->begun()) {
            RefuseHeader("ended inside its PROXY header");
        } else if (header) {
            server->admission_.Close(*this);  // a connect check: no bytes
        } else {
            query.end(to_admission);
            server->admission_.Partial(*this, query.held());
            server->admission_.PeerGone(*this);
        }
        server->Carry();
    }
    void Failed() {
        server->admission_.PeerGone(*this);
        server->Carry();
    }

    const std::shared_ptr<WhoisServer> server;  // alive while the socket is open
    uvlite::Tcp& socket;
    QueryGatherer query{server->gathering_};
    std::unique_ptr<HeaderWait> header;  // while it arrives from a trusted peer
    // A block taken at once is read where it is (the read buffer, or the gathered query,
    // lives until this returns); one held back is copied.
    const QueryGatherer::Whole to_admission = [this](const char* data, size_t count) {
        if (server->admission_.Block(*this, data, count)) server->Intake(socket, data, count);
        server->Carry();
    };
    // The closes that make room go before the gatherer looks at the pool again.
    const QueryGatherer::Room room = [this](size_t needed) {
        const bool made = server->admission_.MakePartialRoom(*this, needed);
        server->Carry();
        return made;
    };
};

WhoisServer::WhoisServer(quarnmq::address remote, std::pair<std::string, std::string> where,
                         bool verbose)
    : loop{uvlite::Loop::get_default()},
      status_{std::make_shared<ServiceStatus>(loop)},
      mq{std::make_shared<MQ>(std::move(remote), verbose,
                              [loop = loop, status = std::weak_ptr<ServiceStatus>{status_}](
                                  quarnmq::ConnectionID, quarnmq::LinkState state, uint64_t event,
                                  const std::string& reason) {
                                  loop->post([status, state, event, reason] {
                                      if (auto alive = status.lock())
                                          alive->LinkChanged(state, event, reason);
                                  });
                              })},
      bindAddress{std::move(where)},
      lookups_{mq,
               [loop = loop, status = std::weak_ptr<ServiceStatus>{status_}](
                   std::chrono::steady_clock::time_point asked) {
                   const std::chrono::duration<double> took =
                       std::chrono::steady_clock::now() - asked;
                   loop->post([status, seconds = took.count()] {
                       if (auto alive = status.lock()) alive->RoundTrip(seconds);
                   });
               }},
      admission_{[this] { return QueryCap(); }, DescriptorConnectionCap(),
                 max_queries_per_connection, [this] { return uv_now(loop->raw()); }},
      driver_{*this},
      lookup_log_{journal_entries_wanted(), status_->answers()} {
    loop->faults().sink([](std::string_view site, std::string_view what, size_t held_back) {
        const std::string more =
            held_back ? " (" + std::to_string(held_back) + " more held back)" : "";
        write_line(stderr, {"fault: ", site, ": ", log_text(what), more});
    });
}

WhoisServer::~WhoisServer() = default;

void WhoisServer::OnHangup(std::function<std::string()> reload) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    hangup_ = std::move(reload);
}

FrontDoor WhoisServer::front_door() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    return {admission_, [this] { Carry(); }, proxy_.get()};
}

void WhoisServer::OnStop(std::function<void()> stop) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    stop_others_ = std::move(stop);
}

void WhoisServer::LimitAnswers(AnswerRate::Limit limit) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    answer_rate_.emplace(limit);
}

void WhoisServer::TrustProxyHeaders(TrustedSources sources) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    if (sources.empty()) return;
    proxy_ = std::make_unique<ProxyIntake>(
        loop, std::move(sources), [](std::string line) { write_line(stderr, {line}); },
        [this](uint64_t total) {
            status_->counters().header_refused = total;
            status_->Changed();
        });
}

// What the descriptor limit (raised at start-up) leaves for client connections.
size_t WhoisServer::DescriptorConnectionCap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return max_connections;
    return connection_cap(limit.rlim_cur, max_queries, max_connections);
}

int WhoisServer::MainLoop(std::optional<int> passed) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    std::optional<sockaddr_in> chosen;
    if (!passed && !(chosen = LookUp())) return 1;
    WatchSignals();
    MakeListener();
    if (passed) {
        const std::string serving = OpenPassed(*passed);
        const auto listen = [this, serving] { Listen(serving); };
        link_wait_ = Kept(uvlite::Timer::create(loop));
        link_wait_->on_timeout([listen](uvlite::Timer&) { listen(); });
        link_wait_->start(link_wait_limit);
        status_->WhenLinkUp(listen);
    } else {
        Listen(Bind(*chosen));
    }
    // The start-up lines go out before serving begins.
    flush_console();
    start_watchdog(loop);
    loop->run();
    return 0;
}

// The signals reach their handlers on this thread, through the loop: nothing runs in the
// signal handler itself but libuv's note of the signal.
void WhoisServer::WatchSignals() {
    const std::shared_ptr<WhoisServer> self = shared_from_this();
    const auto watch = [&](int signum, std::function<void()> handler) {
        auto watcher = Kept(uvlite::Signal::create(loop));
        watcher->on_signal([handler = std::move(handler)](uvlite::Signal&, int) { handler(); });
        if (int rc = watcher->start(signum); rc != 0)
            throw std::runtime_error{std::string{"uv_signal_start: "} + uv_strerror(rc)};
        watcher->unref();
        signals_.push_back(std::move(watcher));
    };
    watch(SIGINT, [self] { self->Stop(); });
    watch(SIGTERM, [self] { self->Stop(); });
    watch(SIGHUP, [self] {
        if (self->hangup_)
            write_line(stdout, {"SIGHUP: ", self->hangup_(), "; still serving"});
        else
            write_line(stdout,
                       {"SIGHUP: nothing to reload (there is no configuration); still serving"});
    });
    watch(SIGUSR1, [self] { write_line(stdout, {"counters: ", self->status_->Summary()}); });
}

// The last IPv4 entry of the resolver's list for bindAddress, or none (said on stderr).
std::optional<sockaddr_in> WhoisServer::LookUp() {
    const auto& [host, port] = bindAddress;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    write_line(stdout, {"looking up ", host, "... "});
    uv_getaddrinfo_t lookup;
    if (int rc = uv_getaddrinfo(loop->raw(), &lookup, nullptr, host.c_str(), port.c_str(), &hints);
        rc != 0) {
        // The first line names the host whichever failed, as it always has; the second
        // tells an operator when it was the port.
        write_line(stderr, {"cannot lookup ", host});
        if (rc == UV_EAI_SERVICE)
            write_line(stderr, {"cannot lookup port ", port, ": not a service name or number"});
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&uv_freeaddrinfo)> found{lookup.addrinfo, uv_freeaddrinfo};
    std::optional<sockaddr_in> chosen;
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        chosen.emplace();
        std::memcpy(&*chosen, entry->ai_addr, sizeof(sockaddr_in));
    }
    if (!chosen) write_line(stderr, {"no such address ", host});
    return chosen;
}

void WhoisServer::MakeListener() {
    listener = uvlite::Tcp::create(loop);
    std::shared_ptr<WhoisServer> self = shared_from_this();
    listener->on_listen([self](uvlite::Tcp&) {
        self->admission_.ListenerReady();
        self->Carry();
    });
    listener->on_error([self](uvlite::Tcp&, int status) { self->ReportServingError(status); });
    // Made now, so that a connection whose handle cannot be made later is still retried
    // when nothing else is under way to retry it.
    accept_retry_ = Kept(uvlite::Timer::create(loop));
    accept_retry_->on_timeout([self](uvlite::Timer&) {
        self->admission_.ListenerReady();
        self->Carry();
    });
    accept_retry_->unref();
    next_turn_ = Kept(uvlite::Timer::create(loop));
    next_turn_->on_timeout([self](uvlite::Timer&) {
        self->admission_.TurnBegins();
        self->Carry();
    });
    next_turn_->unref();
    report_timer_ = Kept(uvlite::Timer::create(loop));
    report_timer_->on_timeout([self](uvlite::Timer&) {
        self->admission_.ReportDue();
        self->Carry();
    });
    report_timer_->unref();
    // Set for the first idle deadline whenever a connection waits (IdleConnections).
    idle_timer_ = Kept(uvlite::Timer::create(loop));
    idle_timer_->on_timeout([self](uvlite::Timer&) { self->IdleTimeouts(); });
}

// Returns what is served, for the status line.
std::string WhoisServer::OpenPassed(int fd) {
    if (int rc = listener->open(fd); rc != 0) ListenerFailed(rc);
    listener_passed_ = true;
    sockaddr_storage address{};
    char name[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (listener->sockname(address) == 0 && address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        uv_ip6_name(&in6, name, sizeof name);
        port = ntohs(in6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        uv_ip4_name(&in4, name, sizeof name);
        port = ntohs(in4.sin_port);
    }
    const std::string where =
        address.ss_family == AF_INET6 ? "[" + std::string{name} + "]" : std::string{name};
    const std::string serving = "the passed socket " + where + ":" + std::to_string(port);
    write_line(stdout, {"serving ", serving});
    return serving;
}

std::string WhoisServer::Bind(const sockaddr_in& address) {
    const auto& [host, port] = bindAddress;
    write_line(stdout, {"bind to ", host, " on ", port});
    if (int rc = listener->bind(reinterpret_cast<const sockaddr&>(address)); rc != 0)
        ListenerFailed(rc);
    return host + " on " + port;
}

// Once, unless a stop came first; then the service manager hears that the server is ready.
void WhoisServer::Listen(const std::string& serving) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    if (listening_ || drain_guard_) return;
    listening_ = true;
    if (link_wait_) link_wait_->close();
    if (int rc = listener->listen(listen_backlog); rc != 0) ListenerFailed(rc);
    status_->Ready(serving);
}

void WhoisServer::ListenerFailed(int status) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    write_line(stderr, {"failed: ", uv_strerror(status)});
    listener->close();
    // At once: the messaging library's threads are running, so no exit handlers.
    flush_console();
    std::_Exit(1);
}

// The first stop signal drains; a second one ends the process at once.
void WhoisServer::Stop() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    if (drain_guard_) {
        write_line(stdout, {"stopping at once: a second stop signal"});
        flush_console();
        std::_Exit(0);
    }
    TakeBacklog();
    accept_retry_->stop();
    if (link_wait_) link_wait_->close();
    listener->close();
    if (stop_others_) stop_others_();
    status_->Stopping();
    write_line(stdout, {"stopping: ", std::to_string(admission_.queries()), " queries under way, ",
                        std::to_string(admission_.connections() + admission_.arriving()),
                        " connections open, waiting for them at most ",
                        std::to_string(drain_limit.count() / 1000), " s"});
    drain_guard_ = Kept(uvlite::Timer::create(loop));
    drain_guard_->on_timeout([this](uvlite::Timer&) { Stopped(false); });
    drain_guard_->start(drain_limit);
    // The first look leaves a query on its way in (bytes waiting) its chance; the later
    // ones close partial queries too: no client holds the stop up.
    idle_guard_ = Kept(uvlite::Timer::create(loop));
    idle_guard_->on_timeout([this, looks = 0](uvlite::Timer&) mutable {
        admission_.CloseIdle(looks++ > 0);
        Carry();
    });
    idle_guard_->start(idle_grace, idle_grace);
    admission_.Drain();
    Carry();
}

// At once: the messaging library's threads are running, so no exit handlers.
void WhoisServer::Stopped(bool drained) {
    if (drained)
        write_line(stdout, {"stopped: every query answered"});
    else
        write_line(stderr, Priority::warning,
                   {"stopped: ", std::to_string(admission_.queries()),
                    " queries still under way after the drain limit"});
    flush_console();
    std::_Exit(0);
}

// A failed accept (no descriptors left, a connection aborted...) loses that connection
// only; the report is held to one a second so a burst cannot flood the console.
void WhoisServer::ReportServingError(int status) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    uint64_t now = uv_now(loop->raw());
    if (now < next_error_report_) return;
    next_error_report_ = now + 1000;
    write_line(stderr, {"failed: ", uv_strerror(status)});
}

// The connections whose idle time-out has passed close; the timer waits for the next one.
// A failure closes that one connection at most: the others due go on closing.
void WhoisServer::IdleTimeouts() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    const uint64_t now = uv_now(loop->raw());
    while (IdleConnections::Link* due = idle_.TakeDue(now)) {
        try {
            admission_.Close(static_cast<Client&>(*due));
            Carry();
        } catch (const std::exception& error) {
            write_line(stderr, {"failed: ", error.what()});
        }
    }
    if (!idle_.empty()) idle_timer_->start(std::chrono::milliseconds{idle_.next_deadline() - now});
}

// One connection from the listener: 0 once it is taken (served, or closed past the caps);
// UV_ENOMEM when not even its handle could be made: it then waits in libuv, tried again
// after accept_retry_interval or when a connection ends; else the accept's error, which
// lost that connection (UV_EAGAIN: none was waiting).
int WhoisServer::AcceptOne() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    try {
        // The socket and its state in one allocation.
        std::shared_ptr<uvlite::Tcp> client =
            uvlite::Tcp::create_with<Client>(loop, shared_from_this());
        setupConnection(client);
        if (int rc = listener->accept_waiting(*client); rc != 0) {
            client->close();
            if (rc != UV_EAGAIN) ReportServingError(rc);
            return rc;
        }
        WatchDescriptors(client->descriptor());
        ++status_->counters().connections;
        status_->Changed();
        sockaddr_storage peer{};
        ClientAddress address;  // unknown when the peer has gone already
        const bool known = client->peername(peer) == 0;
        if (known) address = ClientAddress::of(peer);
        Client& accepted = *client->user_data<Client>();
        try {
            if (known && proxy_ && proxy_->Trusted(peer))
                accepted.AwaitHeader(peer);
            else
                admission_.Accepted(accepted, address);
        } catch (const std::exception&) {
            client->close();  // no room for its state: not served, not counted
        }
        return 0;
    } catch (const std::exception&) {
        accept_retry_->start(accept_retry_interval);
        return UV_ENOMEM;
    }
}

// Closing a listener of our own resets the connections in its backlog, whose clients may
// have sent their query already (a balancer sends to a stopping server until its health
// check fails): taken first, they are the drain's like any other. At most a full backlog,
// so that clients still connecting cannot hold the stop here, and only below the
// connection cap, arriving ones counted: past it each would cost another its place (and
// the descriptors of those closed for room come free only on a later turn). A passed
// socket keeps its backlog for the next process, and would keep the filter too; one not
// listening yet (a stop during the link wait) has no backlog.
void WhoisServer::TakeBacklog() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    if (listener_passed_ || !listening_) return;
    // Without it, a request that comes while the last accept finds none waiting is reset.
    if (int rc = listener->refuse_new_connections(); rc != 0) ReportServingError(rc);
    for (int taken = 0; taken < listen_backlog; ++taken) {
        if (admission_.connections() + admission_.arriving() >= admission_.max_connections())
            return;
        if (AcceptOne() != 0) return;
        Carry();
    }
}

// The connection cap keeps descriptors free, but other parts of the process may take more
// than their share, or the limit may be lowered under the running server: an accept that
// fails for want of a descriptor never reaches the server (libuv sheds the waiting
// connections through a spare descriptor of its own and says nothing). Accept hands out
// the lowest free descriptor, so the one just accepted is the last one when its number is
// the limit less one. The limit is read again when a descriptor above every earlier one
// comes (rare once the load is steady) and at most once a second otherwise.
void WhoisServer::WatchDescriptors(int accepted) {
    if (accepted < 0) return;
    const uint64_t now = uv_now(loop->raw());
    if (accepted > highest_descriptor_ || now >= next_limit_read_) {
        highest_descriptor_ = std::max(highest_descriptor_, accepted);
        next_limit_read_ = now + 1000;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) descriptor_limit_ = limit.rlim_cur;
    }
    if (static_cast<uint64_t>(accepted) + 1 >= descriptor_limit_) ReportServingError(UV_EMFILE);
}

// What the library can run at once now, two callbacks per query (see max_queries).
size_t WhoisServer::QueryCap() const {
    return std::min<size_t>(max_queries, mq->callback_capacity() / 2);
}

void WhoisServer::setupConnection(std::shared_ptr<uvlite::Tcp> client) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    // The handlers hold a plain pointer to the state, which holds a share of the server
    // for as long as they exist; both go when the close completes.
    Client* admitted = client->user_data<Client>();
    client->on_data([admitted](uvlite::Tcp&, const char* data, size_t count) {
        admitted->Received(data, count);
    });
    client->on_end([admitted](uvlite::Tcp&) { admitted->Ended(); });
    client->on_error([admitted](uvlite::Tcp&, int) { admitted->Failed(); });
}

// Admission counts the query as under way already: a query that never reaches its
// delivery (a client that has reset, a block too short, a failure to send) ends here.
void WhoisServer::Intake(uvlite::Tcp& socket, const char* data, size_t count) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    handed_over_ = false;
    // A client that has reset is not asked for: nobody would read its answer.
    if (!socket.reset_by_peer()) {
        try {
            HandleConnRead(socket, data, count);
        } catch (const std::exception& error) {
            write_line(stderr, {"failed: ", error.what()});
        }
    }
    if (!handed_over_) {
        Client* client = socket.user_data<Client>();
        admission_.Close(*client);
        admission_.QueryFinished(client);
    }
    // Both callers carry out what this decided: to_admission after it, carry_out's loop
    // when it runs as an effect.
}

void WhoisServer::CloseClient(uvlite::Tcp& socket) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    admission_.Close(*socket.user_data<Client>());
    Carry();
}

const ClientAddress* WhoisServer::ClientOf(uvlite::Tcp& socket) const {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    const Client* client = socket.user_data<Client>();
    return client != nullptr ? client->address() : nullptr;
}

bool WhoisServer::OverAnswerRate(uvlite::Tcp& socket) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    const ClientAddress* address = ClientOf(socket);
    if (address == nullptr) return false;
    Client* client = socket.user_data<Client>();
    const uint64_t wait = answer_rate_->Take(*address, uv_now(loop->raw()));
    if (wait == 0) return false;
    socket.write(answer_rate_->Refusal(wait));
    ++status_->counters().over_rate;
    status_->Changed();
    admission_.OverRate(*client);
    return true;
}

// The query's delivery exists: it ends the query from here on, whatever happens.
void WhoisServer::QueryStarted(uvlite::Tcp&) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    handed_over_ = true;
    ++status_->counters().queries;
    status_->Changed();
}

void WhoisServer::Carry() {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    carry_out(admission_, driver_);
    const Admission::Shed shed = admission_.shed();
    ServiceCounters& counted = status_->counters();
    if (shed.refused == counted.refused && shed.evicted == counted.evicted) return;
    counted.refused = shed.refused;
    counted.evicted = shed.evicted;
    status_->Changed();
}

MetricsFigures WhoisServer::Figures() const {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    MetricsFigures figures;
    figures.counters = status_->counters();
    figures.answers = status_->answers();
    figures.daemon_round_trip = status_->round_trip();
    figures.daemon_requests = mq->request_counts();
    figures.daemon_link_up = status_->link_up();
    figures.start_time = status_->start_time();
    figures.whois_open = admission_.connections();
    figures.whois_arriving = admission_.arriving();
    figures.held_bytes = admission_.held_bytes();
    figures.log_lines_dropped = console_lines_dropped();
    return figures;
}

void WhoisServer::Driver::Accept() {
    if (server.AcceptOne() == UV_ENOMEM) server.admission_.AcceptFailed();
}

void WhoisServer::Driver::NextTurn() {
    server.next_turn_->start(std::chrono::milliseconds{0});
}

void WhoisServer::Driver::Line(std::string line) {
    write_line(stderr, {line});
}

void WhoisServer::Driver::ReportLater(uint64_t delay) {
    server.report_timer_->start(std::chrono::milliseconds{delay});
}

void WhoisServer::Driver::Drained() {
    server.Stopped(true);
}

void WhoisServer::Driver::Threw() noexcept {
    server.loop->faults().report_current(
        "an effect of admission threw; the others of its batch go on");
}

void WhoisServer::DeliverAnswer(std::shared_ptr<uvlite::Tcp> socket, ComposedAnswer answer,
                                uint64_t started, const LookupLog::Pending& logged) {
    QUARN_CHECK_THREAD(loop->thread(), loop_thread_rule);
    ServiceCounters& counted = status_->counters();
    const uint64_t took = uv_now(loop->raw()) - started;
    bool timed_out = false;
    switch (answer.kind) {
        case AnswerKind::with_records:
            ++counted.with_records;
            break;
        case AnswerKind::without_records:
            ++counted.without_records;
            break;
        case AnswerKind::failed:
            ++counted.failed_answers;
            break;
        case AnswerKind::empty:
            ++counted.empty_answers;
            break;
        case AnswerKind::daemon_failed:
            // A time-out is one of a link that stayed up all along; a failure for want of a
            // live link (down, not answering, refused) is the daemon's failure, whenever it
            // came. The library tells a time-out from its other failures by when it comes.
            timed_out =
                status_->LinkUpThroughout(started) &&
                took >= static_cast<uint64_t>(quarnmq::QuarnMQ::default_request_timeout.count());
            ++(timed_out ? counted.daemon_timeouts : counted.daemon_failures);
            break;
    }
    status_->Changed();
    lookup_log_.Ended(logged, "whois", outcome_name(answer.kind, timed_out), took);
    if (!answer.text.empty()) socket->write(std::move(answer.text));
    // The client state is gone once an earlier answer's close has completed.
    Client* client = socket->user_data<Client>();
    if (client != nullptr)
        admission_.Close(*client);
    else
        socket->close();
    admission_.QueryFinished(client);
    Carry();
}
