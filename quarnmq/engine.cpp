#include "quarnmq/detail/engine.hpp"

#include <algorithm>
#include <climits>
#include <iterator>
#include <pthread.h>
#include <utility>

#include <zmq_addon.hpp>

#include "checks/signal_blocked_thread.hpp"
#include "quarnmq/detail/handoff.hpp"
#include "quarnmq/detail/spin.hpp"

namespace quarnmq::detail {

namespace {

constexpr const char* control_endpoint = "inproc://quarnmq-control";
// The library's own control messages. QUIT comes from the destructor's thread; its data
// says whether that thread is a busy worker. TIMEOUT carries milliseconds in decimal.
constexpr std::string_view quit_command = "QUIT";
constexpr std::string_view timeout_command = "TIMEOUT";
// Messages read from one socket before the others get their turn.
constexpr size_t read_batch = 256;
// After it last found a message the I/O thread polls without blocking for a while: under
// load the next request or reply comes sooner, and finds the thread awake. How long adapts
// (AdaptiveSpin) between these bounds, to how soon messages have been coming: at a few
// hundred queries a second it does not spin at all.
constexpr auto longest_io_spin = std::chrono::microseconds{50};
constexpr auto shortest_io_spin = std::chrono::microseconds{4};
// While stopping: how often to look whether the workers have gone quiet.
constexpr long drain_poll_ms = 5;
// A link that is up but takes no more for now (its queue full): how soon the held requests
// are tried again.
constexpr auto held_retry = std::chrono::milliseconds{5};
// The reply bytes the workers may hold before the links are no longer read; while they
// are over it, how soon to look again (a worker's callback ending is not an event here).
constexpr size_t replies_out_budget = 32 << 20;
constexpr auto paused_retry = std::chrono::milliseconds{1};
// How long a remote whose transport took the connection may take to answer the handshake
// before it counts as not answering: as long as a live link may be silent. A live remote
// takes a few milliseconds, but one starting on a loaded machine may take hundreds.
constexpr auto handshake_grace = Connection::heartbeat_timeout;

const char* state_name(LinkState state) {
    switch (state) {
        case LinkState::up:
            return "up";
        case LinkState::down:
            return "down";
        case LinkState::not_answering:
            return "not answering";
        case LinkState::refused:
            return "refused";
    }
    return "?";
}
constexpr const char* io_thread_rule =
    "quarnmq: the control ROUTER, the connections and the pending requests belong to the I/O "
    "thread; other threads reach them with control messages";

// Takes the callable whose address data[key] carries, if any: from here on it is ours.
template <typename F>
std::unique_ptr<F> take_callable(const quarnc::BtDict& data, const char* key) {
    const auto entry = data.find(key);
    if (entry == data.end()) return nullptr;
    return std::unique_ptr<F>{
        reinterpret_cast<F*>(static_cast<uintptr_t>(quarnc::bt_get_int<uint64_t>(entry->second)))};
}

bool flag(const quarnc::BtDict& data, const char* key) {
    const auto entry = data.find(key);
    return entry != data.end() && quarnc::bt_get_int<uint64_t>(entry->second) != 0;
}

const std::string* find_string(const quarnc::BtDict& data, const char* key) {
    const auto entry = data.find(key);
    return entry == data.end() ? nullptr : std::get_if<std::string>(&entry->second);
}

quarnc::BtDict decode_dict(std::string_view data) {
    return std::get<quarnc::BtDict>(quarnc::bt_deserialize(data));
}

// The engine whose I/O thread the calling thread is, while it runs.
thread_local const Engine* running_engine = nullptr;

// Runs one of the application's callables; what it throws is logged, and ends there.
template <typename F>
void run_reported(Log& log, F& f) {
    try {
        f();
    } catch (const std::exception& e) {
        QUARNMQ_LOG(log, error, "a callback threw: ", e.what());
    } catch (...) {
        QUARNMQ_LOG(log, error, "a callback threw");
    }
}

// A reply's bytes counted out to the workers until its job, callback and all, has gone;
// the count outlives an engine that a callback destroys.
class RepliesOut {
  public:
    RepliesOut(std::shared_ptr<std::atomic<size_t>> total, size_t bytes)
        : total_{std::move(total)}, bytes_{bytes} {
        total_->fetch_add(bytes, std::memory_order_relaxed);
    }
    RepliesOut(RepliesOut&& other) noexcept = default;
    RepliesOut& operator=(RepliesOut&&) = delete;
    ~RepliesOut() {
        if (total_) total_->fetch_sub(bytes_, std::memory_order_relaxed);
    }

  private:
    std::shared_ptr<std::atomic<size_t>> total_;
    size_t bytes_;
};

}  // namespace

Engine::Engine(std::string public_key, std::string secret_key, Logger logger, LogLevel level)
    : log{std::move(logger), level},
      keys_{std::move(public_key), std::move(secret_key)},
      control_sockets_{context_, control_endpoint} {
    // Every worker may own a control socket; zmq's default of 1023 sockets would run out
    // long before the pool's bound does.
    context_.set(zmq::ctxopt::max_sockets, static_cast<int>(WorkerPool::max_workers + 1024));
}

void Engine::shutdown() {
    if (io_thread_.joinable()) {
        send_internal(quit_command, pool_.on_worker() ? "1" : "0");
        io_thread_.join();
    }
    pool_.shutdown();
    control_sockets_.close_all();
}

void Engine::set_request_timeout(std::chrono::milliseconds timeout) {
    send_internal(timeout_command, std::to_string(timeout.count()));
}

// Not through send_control, whose messages a test may divert: these are the library's own.
void Engine::send_internal(std::string_view command, std::string_view data) {
    queue_control(control_socket(), command, data);
}

void Engine::start() {
    if (io_thread_.joinable()) throw std::logic_error{"quarnmq: start() called twice"};
    control_ = zmq::socket_t{context_, zmq::socket_type::router};
    control_.set(zmq::sockopt::linger, 0);
    control_.set(zmq::sockopt::rcvhwm, 0);
    control_.bind(control_endpoint);

    // Threads:
    // - the I/O thread (run): the only one to touch `control_`, `connections_`, `pending_`,
    //   `request_timeout_`, `stopping_`, `failed_`, `busy_allowed_` and `own_control_`; of the
    //   application's callables it runs only the reply callbacks made to run inline, which
    //   must not block, so that a blocking callback never holds up the sockets.
    // - the workers (pool; the reserve started with it, the others by the I/O thread or the
    //   reserve): they run and free the callables and touch only the pool's state, `log`
    //   and their own control sockets.
    // - the resolver's thread, started at the first host name: `Resolver`'s shared state.
    // - any application thread: its own control socket and `log`.
    // All of them block every signal, which are left to the application's threads.
    io_thread_ = quarn::signal_blocked_thread([this] { run(); });
}

// An exception that escapes serve() would end the process: the engine stops instead, as it
// does for a QUIT, failing what is pending, and fails every request that comes after.
void Engine::run() {
    io_owner_.claim();
    pthread_setname_np(pthread_self(), "quarnmq-io");  // as top and perf show it
    running_engine = this;
    // What the callbacks run here send comes back through own_control_.
    const OwnControlDiversion diversion{control_socket(), own_control_};
    pool_.hold_jobs();  // serve(), refuse_until_quit() and drain() dispatch what is held
    try {
        serve();
    } catch (const std::exception& e) {
        broken(e.what());
    } catch (...) {
        broken("an exception of unknown type");
    }
    stop();
    if (failed_) refuse_until_quit();
    drain();
    control_.close();
    running_engine = nullptr;
}

bool Engine::on_io_thread() const {
    return running_engine == this;
}

void Engine::broken(const char* what) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    failed_ = true;
    try {
        QUARNMQ_LOG(log, error, "the I/O thread stopped on an error (", what,
                    "); every request fails from now on");
    } catch (...) {
        // The application's logger threw as well: the stop goes on unreported.
    }
}

// Nothing is pending any more and no link is kept: each control message is read and every
// request in it fails at once, until the QUIT of shutdown() comes.
void Engine::refuse_until_quit() {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    zmq_pollitem_t item{control_.handle(), 0, ZMQ_POLLIN, 0};
    while (!stopping_) {
        try {
            pool_.dispatch_held(Clock::time_point::max());
            zmq_poll(&item, 1, own_control_.empty() ? -1 : 0);
            read_control(read_batch);
        } catch (...) {
            // A message this throws on is dropped like a bad one; the next is read.
        }
    }
}

void Engine::serve() {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    std::vector<zmq_pollitem_t> items;
    std::vector<Connection*> polled;  // those with a socket, in the order of their items
    const bool may_spin = spinning_pays();
    AdaptiveSpin spin{shortest_io_spin, longest_io_spin};
    bool spinning = false;
    Clock::time_point last_found{}, spin_until{};
    while (!stopping_) {
        // A link's socket and what it waits for change as it connects, writes and pauses.
        const bool paused = reading_paused();
        polled.clear();
        items.assign(
            {{control_.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, resolver_.fd(), ZMQ_POLLIN, 0}});
        for (auto& entry : connections_) {
            Connection& connection = *entry.second;
            connection.pause_reading(paused);
            if (connection.fd() < 0) continue;
            polled.push_back(&connection);
            items.push_back({nullptr, connection.fd(), connection.poll_events(), 0});
        }
        if (spinning && Clock::now() >= spin_until) {
            spinning = false;
            spin.found_nothing();
        }
        held_now_.store(pending_.held_count(), std::memory_order_relaxed);
        const int timeout = spinning ? 0 : poll_timeout();
        // No job waits long behind a running worker, nor at all while this thread sleeps.
        pool_.dispatch_held(timeout == 0 ? Clock::now() : Clock::time_point::max());
        if (zmq_poll(items.data(), static_cast<int>(items.size()), timeout) > 0) {
            if (items[1].revents != 0) hosts_resolved();
            for (size_t i = 0; i < polled.size(); ++i) {
                if (items[2 + i].revents == 0) continue;
                polled[i]->ready(items[2 + i].revents);
                read_events(*polled[i]);
            }
            // Every message that is ready, from every socket, before polling again.
            size_t read;
            do {
                read = read_control(read_batch) + read_replies(polled);
                // What this round sent goes out now, not once no round finds more: under
                // load that is long.
                flush_links(polled);
            } while (read > 0);
            const auto found = Clock::now();
            spin.arrived(found - last_found);
            if (spinning) spin.found_after(found - last_found);
            last_found = found;
            spinning = may_spin && spin.length() > AdaptiveSpin::duration::zero();
            spin_until = found + spin.length();
        } else if (spinning) {
            cpu_relax();
        }
        const auto now = Clock::now();
        for (auto& entry : connections_) {
            Connection& connection = *entry.second;
            connection.tick(now);
            read_events(connection);
            send_held(connection);
            connection.flush();
            read_events(connection);
        }
        mark_unanswered(now);
        pending_.expire(Clock::now(), [this](const std::string& tag, Waiting waiting) {
            QUARNMQ_LOG(log, warn, "request ", tag, " timed out");
            deliver(std::move(waiting), false, {});
        });
        heartbeat_busy_links(Clock::now());
    }
}

int Engine::poll_timeout() const {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (!own_control_.empty()) return 0;
    auto deadline = pending_.next_deadline();
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        std::optional<Clock::time_point> held_due;
        if (connection.live() && pending_.held_for(connection.id) > 0)
            held_due = Clock::now() + held_retry;
        for (const auto& due : {connection.answer_due, connection.next_due(), held_due})
            if (due && (!deadline || *due < *deadline)) deadline = due;
    }
    const auto paused_due = Clock::now() + paused_retry;
    if (reading_paused() && (!deadline || paused_due < *deadline)) deadline = paused_due;
    if (!deadline) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX));
}

size_t Engine::read_control(size_t limit) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    // The I/O thread's own first.
    size_t handled = read_own_control(limit);
    while (handled < limit) {  // sender's routing id, command, data
        incoming_.clear();
        if (!zmq::recv_multipart(control_, std::back_inserter(incoming_),
                                 zmq::recv_flags::dontwait))
            break;
        acquire_after_receive();
        ++handled;
        if (incoming_.size() != 3) {
            QUARNMQ_LOG(log, error, "dropped a control message of ", incoming_.size(), " frames");
            continue;
        }
        handle_control(incoming_[1].to_string_view(), incoming_[2].to_string_view(),
                       ControlSockets::sending_worker(incoming_[0].to_string_view()));
    }
    return handled;
}

void Engine::handle_control(std::string_view command, std::string_view data, uint64_t sender) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    try {
        if (command == "SEND") {
            auto dict = decode_dict(data);
            send(dict, sender);
        } else if (command == "CONNECT_REMOTE") {
            auto dict = decode_dict(data);
            connect_remote(dict);
        } else if (command == timeout_command) {
            request_timeout_ = std::chrono::milliseconds{std::stoll(std::string{data})};
        } else if (command == quit_command) {
            stopping_ = true;
            busy_allowed_ = data == "1" ? 1 : 0;
        } else {
            QUARNMQ_LOG(log, error, "dropped unknown control command ", command);
        }
    } catch (const std::exception& e) {
        QUARNMQ_LOG(log, error, "dropped bad ", command, " control message: ", e.what());
    }
}

void Engine::connect_remote(quarnc::BtDict& data) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    ConnectCallbacks callbacks{take_callable<ConnectSuccess>(data, "connect"),
                               take_callable<ConnectFailure>(data, "failure")};
    int64_t id = 0;
    std::string remote;
    try {
        id = quarnc::bt_get_int<int64_t>(data.at("conn_id"));
        remote = std::get<std::string>(data.at("remote"));
        if (stopping_ || failed_)
            return settle_connect(id, std::move(callbacks), ConnectOutcome::stopped);
        if (connections_.count(id)) throw std::invalid_argument{"connection id already in use"};
        const std::string* server_key = find_string(data, "pubkey");
        auto connection = std::make_unique<Connection>(
            id, remote, server_key ? *server_key : std::string{}, keys_,
            [this](const std::string& tag) { return pending_.waiting_for(tag); },
            [this, remote](ReplyReader::Outcome outcome, std::string tag,
                           std::vector<std::string> parts) {
                reply_read(remote, outcome, std::move(tag), std::move(parts));
            });
        QUARNMQ_LOG(log, debug, "connecting ", id, " to ", remote, server_key ? " (CURVE)" : "");
        connection->callbacks = std::move(callbacks);
        connections_.emplace(id, std::move(connection));
    } catch (const std::exception& e) {
        QUARNMQ_LOG(log, warn, "cannot connect ", id, " to ", remote, ": ", e.what());
        settle_connect(id, std::move(callbacks), ConnectOutcome::failed, e.what());
    }
}

void Engine::send(quarnc::BtDict& data, uint64_t sender) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    // A request sent from a callback is one that the callback may be blocked on.
    Waiting waiting{take_callable<ReplyCallback>(data, "request_callback"),
                    sender != 0 ? Lane::nested : Lane::top, pool_.own_jobs(sender)};
    std::string fault;
    try {
        fault = transmit(data, waiting);
    } catch (const std::exception& e) {
        QUARNMQ_LOG(log, error, "bad SEND control message: ", e.what());
    }
    if (!fault.empty()) QUARNMQ_LOG(log, warn, "send failed: ", fault);
    // A callback still here was not handed to the pending requests.
    deliver(std::move(waiting), false, {});
}

// Sends the "send" frames, or holds them while the link is down; a request's callback
// moves to the pending requests. Returns what went wrong, or nothing.
std::string Engine::transmit(quarnc::BtDict& data, Waiting& waiting) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (stopping_ || failed_) return "the library is stopping";
    auto& list = std::get<quarnc::BtList>(data.at("send"));
    // Checked before the first frame goes: a message is never left half sent.
    if (list.empty()) return "nothing to send";
    std::vector<std::string> frames;
    frames.reserve(list.size());
    for (auto& frame : list) {
        auto* text = std::get_if<std::string>(&frame);
        if (!text) return "a frame is not a string";
        frames.push_back(std::move(*text));
    }
    const bool request = flag(data, "request");
    const std::string* tag = request ? find_string(data, "request_tag") : nullptr;
    if (request && !tag) return "request without a tag";
    const auto now = Clock::now();
    auto deadline = now + request_timeout_;
    if (const auto given = data.find("request_deadline"); given != data.end())
        deadline = std::min(deadline, Clock::time_point{std::chrono::nanoseconds{
                                          quarnc::bt_get_int<int64_t>(given->second)}});
    // Its deadline passed on the way here: it fails as the caller would have failed it.
    if (request && deadline <= now) return {};

    const auto id = data.find("conn_id");
    const auto found = id == data.end()
                           ? connections_.end()
                           : connections_.find(quarnc::bt_get_int<int64_t>(id->second));
    if (found == connections_.end()) return "unknown connection";
    Connection& connection = *found->second;
    if (!request || !waiting.callback) {
        // Nothing waits for it, so nothing holds it either.
        if (connection.live() && put_on_wire(connection, frames)) return {};
        return "no live connection to " + connection.remote;
    }
    if (pending_.waiting_for(*tag)) return "a request with this tag is already waiting";
    // Behind the held ones, so that the link takes requests in the order they came.
    const bool sent = connection.live() && pending_.held_for(connection.id) == 0 &&
                      put_on_wire(connection, frames);
    Outgoing outgoing{connection.id, std::move(frames), false, !sent};
    if (!sent && (pending_.held_count() >= QuarnMQ::max_held_requests ||
                  pending_.held_bytes() + outgoing.bytes() > QuarnMQ::max_held_bytes))
        return "too many requests wait for the link to " + connection.remote;
    pending_.add(*tag, waiting, std::move(outgoing), deadline);
    if (sent) {
        QUARNMQ_LOG(log, debug, "sent request ", *tag, " to ", connection.remote);
    } else {
        held_.fetch_add(1, std::memory_order_relaxed);
        QUARNMQ_LOG(log, debug, "holding request ", *tag, " for the link to ", connection.remote);
    }
    return {};
}

bool Engine::put_on_wire(Connection& connection, const std::vector<std::string>& frames) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    return connection.send(frames);
}

void Engine::send_held(Connection& connection) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    while (connection.live()) {
        const std::string* tag = pending_.oldest_held(connection.id);
        if (!tag) return;
        const Outgoing& outgoing = *pending_.held(*tag, connection.id);
        if (!put_on_wire(connection, outgoing.frames)) return;
        if (outgoing.resent) sent_again_.fetch_add(1, std::memory_order_relaxed);
        QUARNMQ_LOG(log, debug, outgoing.resent ? "sent again request " : "sent held request ",
                    *tag, " to ", connection.remote);
        pending_.sent(*tag);
    }
}

// Each message handled may queue more, up to the limit.
size_t Engine::read_own_control(size_t limit) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    size_t handled = 0;
    while (handled < limit && !own_control_.empty()) {
        const OwnControl message = std::move(own_control_.front());
        own_control_.pop_front();
        ++handled;
        handle_control(message.command, message.data.to_string_view(), 0);
    }
    return handled;
}

void Engine::flush_links(const std::vector<Connection*>& polled) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    for (Connection* connection : polled) {
        connection->flush();
        read_events(*connection);
    }
}

size_t Engine::read_replies(const std::vector<Connection*>& polled) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    size_t read = 0;
    for (Connection* connection : polled) {
        for (size_t reads = 0; reads < read_batch && !reading_paused(); ++reads) {
            if (!connection->read_some()) break;
            ++read;
            // The requests that the callbacks run here sent go out before the next read,
            // not behind a whole batch of replies.
            if (read_own_control(read_batch) > 0) flush_links(polled);
        }
        read_events(*connection);
    }
    return read;
}

bool Engine::reading_paused() const {
    return replies_out_->load(std::memory_order_relaxed) > replies_out_budget;
}

// Called as the reader decides, frame by frame: a reply over a bound fails its request at
// once, before the rest of its frames have come.
void Engine::reply_read(const std::string& remote, ReplyReader::Outcome outcome, std::string tag,
                        std::vector<std::string> parts) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    switch (outcome) {
        case ReplyReader::Outcome::answered:
            QUARNMQ_LOG(log, debug, "request ", tag, " answered with ", parts.size(), " parts");
            return deliver(pending_.take(tag), true, std::move(parts));
        case ReplyReader::Outcome::over_bounds:
            QUARNMQ_LOG(log, warn, "dropped a reply to ", tag, " from ", remote, ": over ",
                        QuarnMQ::max_reply_parts, " parts, ", ReplyReader::max_frame_bytes,
                        " bytes in a part or ", QuarnMQ::max_reply_bytes, " bytes");
            return deliver(pending_.take(tag), false, {});
        case ReplyReader::Outcome::unknown_tag:
            QUARNMQ_LOG(log, warn, "dropped a reply with unknown tag ", tag);
            return;
        case ReplyReader::Outcome::not_a_reply:
            QUARNMQ_LOG(log, warn, "dropped a message from ", remote, " that is not a reply");
            return;
    }
}

// The connections whose host names were looked up take their addresses; a result for a
// connection that has gone meanwhile is dropped.
void Engine::hosts_resolved() {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    for (Resolver::Result& result : resolver_.take_results()) {
        const auto found = connections_.find(result.connection);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        if (result.addresses.empty())
            QUARNMQ_LOG(log, debug, "the host of ", connection.remote, " does not resolve");
        connection.resolved(std::move(result.addresses), Clock::now());
        read_events(connection);
    }
}

void Engine::read_events(Connection& connection) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    while (const auto event = connection.next_event()) {
        switch (*event) {
            case LinkEvent::resolving: {
                // Without a resolver thread for now, the attempt fails and the next one retries.
                auto host = link_host(connection.remote);
                if (!host || !resolver_.look_up(connection.id, std::move(*host))) {
                    QUARNMQ_LOG(log, warn, "cannot look up the host of ", connection.remote);
                    connection.resolved({}, Clock::now());
                }
                break;
            }
            case LinkEvent::connected:
                // The transport took it; the remote has yet to answer the handshake.
                if (!connection.live() && !connection.answer_due)
                    connection.answer_due = Clock::now() + handshake_grace;
                break;
            case LinkEvent::refused:
                // Refused: nothing listens, so the remote is down rather than silent.
                connection.answer_due.reset();
                if (connection.state == LinkState::not_answering ||
                    connection.state == LinkState::refused)
                    link_state(connection, LinkState::down);
                break;
            case LinkEvent::handshake_done:
                QUARNMQ_LOG(log, debug, "connected ", connection.id, " to ", connection.remote);
                connection.answer_due.reset();
                link_state(connection, LinkState::up);
                if (connection.callbacks.held())
                    settle_connect(connection.id, std::move(connection.callbacks),
                                   ConnectOutcome::connected);
                send_held(connection);
                break;
            case LinkEvent::lost:
                if (connection.reason().empty())
                    QUARNMQ_LOG(log, debug, "disconnected from ", connection.remote,
                                "; reconnecting");
                else
                    QUARNMQ_LOG(log, warn, "ended the link to ", connection.remote, ": ",
                                connection.reason(), "; reconnecting");
                link_state(connection, LinkState::down);
                link_lost(connection);
                break;
            case LinkEvent::handshake_failed:
                QUARNMQ_LOG(log, warn, "handshake with ", connection.remote, " failed",
                            connection.reason().empty() ? "" : ": ", connection.reason());
                break;
            case LinkEvent::handshake_refused:
                QUARNMQ_LOG(log, warn, "the link to ", connection.remote,
                            " was refused: ", connection.reason());
                connection.answer_due.reset();
                link_state(connection, LinkState::refused, connection.reason());
                fail_held(connection);
                break;
            case LinkEvent::silent:
                link_state(connection, LinkState::not_answering);
                break;
            case LinkEvent::answering:
                link_state(connection, LinkState::up);
                break;
        }
    }
}

// A link refused now is refused again next time as things stand: what waits for it
// fails at once, not at its time-out; what comes next is held for the next attempt.
void Engine::fail_held(Connection& connection) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    while (const std::string* oldest = pending_.oldest_held(connection.id)) {
        const std::string tag = *oldest;  // take() ends the entry that holds it
        QUARNMQ_LOG(log, debug, "request ", tag, " failed: the link was refused");
        deliver(pending_.take(tag), false, {});
    }
}

// What the lost link had on the wire goes out again on the next one, ahead of what waits.
void Engine::link_lost(Connection& connection) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    size_t again = 0;
    pending_.lost(
        connection.id, [&again](const std::string&) { ++again; },
        [this, &connection](const std::string& tag, Waiting waiting) {
            QUARNMQ_LOG(log, warn, "request ", tag, " lost with a second link to ",
                        connection.remote);
            deliver(std::move(waiting), false, {});
        });
    if (again == 0) return;
    QUARNMQ_LOG(log, debug, again, " requests to send again to ", connection.remote);
}

// A link is heartbeaten while requests wait on it, on the wire or held for it; an idle
// one costs no wake-up.
void Engine::heartbeat_busy_links(Clock::time_point now) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    for (auto& entry : connections_) {
        Connection& connection = *entry.second;
        connection.heartbeat(
            pending_.held_for(connection.id) > 0 || pending_.on_wire(connection.id) > 0, now);
        read_events(connection);
    }
}

void Engine::mark_unanswered(Clock::time_point now) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    for (auto& entry : connections_) {
        Connection& connection = *entry.second;
        if (!connection.answer_due || *connection.answer_due > now) continue;
        connection.answer_due.reset();
        if (!connection.live()) link_state(connection, LinkState::not_answering);
    }
}

// The one place a link's state changes; its observers hear of each change.
void Engine::link_state(Connection& connection, LinkState state, const std::string& reason) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (connection.state == state && connection.refusal == reason) return;
    connection.state = state;
    connection.refusal = reason;
    if (state == LinkState::not_answering)
        QUARNMQ_LOG(log, warn, connection.remote, " is not answering");
    else
        QUARNMQ_LOG(log, debug, "the link to ", connection.remote, " is ", state_name(state));
    report_link(connection.id, state, reason);
}

void Engine::stop() {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    QUARNMQ_LOG(log, debug, "stopping; failing ", pending_.size(), " pending requests");
    pending_.expire(Clock::time_point::max(), [this](const std::string&, Waiting waiting) {
        deliver(std::move(waiting), false, {});
    });
    for (auto& entry : connections_)
        settle_connect(entry.first, std::move(entry.second->callbacks), ConnectOutcome::stopped);
    connections_.clear();
}

// Callbacks still running may send further requests; each fails at once until no worker is
// busy and nothing more has arrived.
void Engine::drain() {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    zmq_pollitem_t item{control_.handle(), 0, ZMQ_POLLIN, 0};
    for (;;) {
        pool_.dispatch_held(Clock::time_point::max());
        // Quiet first: whatever a worker sent before its job ended is readable by then.
        if (pool_.quiet(busy_allowed_) && read_control(SIZE_MAX) == 0) return;
        zmq_poll(&item, 1, drain_poll_ms);
        read_control(SIZE_MAX);
    }
}

template <typename F>
void Engine::post(F f, Lane lane, std::shared_ptr<OwnJobs> owner) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    pool_.post(Job{[this, f = std::move(f)]() mutable { run_reported(log, f); }}, lane,
               std::move(owner));
}

void Engine::deliver(Waiting waiting, bool success, std::vector<std::string> parts) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (!waiting.callback) return;
    size_t bytes = 0;
    for (const auto& part : parts) bytes += part.size();
    if (waiting.callback->runs_inline() && bytes <= QuarnMQ::max_inline_reply_bytes)
        return run_inline(std::move(waiting), success, std::move(parts));
    post(
        [callback = std::move(waiting.callback), success, parts = std::move(parts),
         out = RepliesOut{replies_out_, bytes}]() mutable {
            if (*callback) (*callback)(success, std::move(parts));
        },
        waiting.lane, std::move(waiting.sender));
}

// No worker woken: the callback runs and is freed here. A worker that sent the request
// and waits for its own replies looks again, as it does for a job of its run elsewhere.
void Engine::run_inline(Waiting waiting, bool success, std::vector<std::string> parts) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    auto run = [&] {
        if (*waiting.callback) (*waiting.callback)(success, std::move(parts));
    };
    run_reported(log, run);
    waiting.callback.reset();
    if (waiting.sender) WorkerPool::ran_elsewhere(*waiting.sender);
}

void Engine::settle_connect(int64_t id, ConnectCallbacks callbacks, ConnectOutcome outcome,
                            std::string reason) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (!callbacks.held()) return;
    post(
        [id, callbacks = std::move(callbacks), outcome, reason = std::move(reason)] {
            const auto& [on_connect, on_failure] = callbacks;
            if (outcome == ConnectOutcome::connected && on_connect && *on_connect)
                (*on_connect)(ConnectionID{id});
            if (outcome == ConnectOutcome::failed && on_failure && *on_failure)
                (*on_failure)(ConnectionID{id}, reason);
        },
        Lane::top);
}

void Engine::report_link(int64_t id, LinkState state, const std::string& reason) {
    QUARN_CHECK_THREAD(io_owner_, io_thread_rule);
    if (!link_change_) return;
    // The pool's jobs end before the engine does (post's own wrapper holds this too).
    post([this, id, state, event = ++link_events_,
          reason] { link_change_(ConnectionID{id}, state, event, reason); },
         Lane::top);
}

}  // namespace quarnmq::detail
