// The inside of a QuarnMQ object: the zmq context, the I/O thread and what it owns (the
// control ROUTER, the connections, the pending requests) and the worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "checks/thread_owner.hpp"
#include "quarnc/bencode.hpp"
#include "quarnmq/detail/connection.hpp"
#include "quarnmq/detail/control_sockets.hpp"
#include "quarnmq/detail/curve_keys.hpp"
#include "quarnmq/detail/log.hpp"
#include "quarnmq/detail/pending_requests.hpp"
#include "quarnmq/detail/resolver.hpp"
#include "quarnmq/detail/worker_pool.hpp"
#include "quarnmq/quarnmq.hpp"

namespace quarnmq::detail {

class Engine {
  public:
    Engine(std::string public_key, std::string secret_key, Logger logger, LogLevel level);

    // Stops the I/O thread (which fails what is pending and waits for the workers to go
    // quiet) and joins it, waits until every worker but the calling one has ended, then
    // closes every control socket. Safe to call again.
    void shutdown();
    ~Engine() { shutdown(); }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Before start(): the I/O thread reads it from then on.
    void on_link_change(LinkChange observer) { link_change_ = std::move(observer); }
    void start();
    zmq::socket_t& control_socket() { return control_sockets_.for_this_thread(pool_.worker_id()); }
    size_t callback_capacity() const { return pool_.capacity(); }
    RequestCounts request_counts() const {
        return {held_.load(std::memory_order_relaxed), sent_again_.load(std::memory_order_relaxed),
                held_now_.load(std::memory_order_relaxed)};
    }
    bool on_worker() const { return pool_.on_worker(); }
    // Whether the calling thread is this engine's I/O thread, running.
    bool on_io_thread() const;
    bool run_own_replies_until(const std::function<bool()>& ready,
                               std::chrono::steady_clock::time_point deadline) {
        return pool_.run_own_until(ready, deadline);
    }

    // Goes to the I/O thread as a control message, so that it applies to every request
    // that the calling thread sends afterwards.
    void set_request_timeout(std::chrono::milliseconds timeout);

    Log log;

  private:
    using Clock = PendingRequests::Clock;
    enum class ConnectOutcome { connected, failed, stopped };

    // The I/O thread: run() claims io_owner_, and every other member here checks it.
    void run();
    void serve();
    // After an exception escaped serve(): reports it; once stopped, what comes fails until
    // the QUIT of shutdown().
    void broken(const char* what);
    void refuse_until_quit();
    int poll_timeout() const;
    size_t read_control(size_t limit);
    // The messages of the I/O thread's own queue, up to limit; returns how many.
    size_t read_own_control(size_t limit);
    // Writes out what the links have queued, and handles what that brings about.
    void flush_links(const std::vector<Connection*>& polled);
    void handle_control(std::string_view command, std::string_view data, uint64_t sender);
    void connect_remote(quarnc::BtDict& data);
    void send(quarnc::BtDict& data, uint64_t sender);
    std::string transmit(quarnc::BtDict& data, Waiting& waiting);
    // Sends one message; false, with nothing sent, when the link takes nothing now.
    bool put_on_wire(Connection& connection, const std::vector<std::string>& frames);
    // Sends the held requests, oldest first, while the link takes them.
    void send_held(Connection& connection);
    // Up to read_batch reads from each connection while the replies out are within their
    // budget; returns how many reads brought bytes.
    size_t read_replies(const std::vector<Connection*>& polled);
    // What became of one message from the remote.
    void reply_read(const std::string& remote, ReplyReader::Outcome outcome, std::string tag,
                    std::vector<std::string> parts);
    bool reading_paused() const;
    void hosts_resolved();
    void read_events(Connection& connection);
    void link_lost(Connection& connection);
    void fail_held(Connection& connection);
    // Connections whose handshake is overdue now count as not answering.
    void mark_unanswered(Clock::time_point now);
    void heartbeat_busy_links(Clock::time_point now);
    void link_state(Connection& connection, LinkState state, const std::string& reason = {});
    void stop();
    void drain();
    void send_internal(std::string_view command, std::string_view data);

    // Hand callables to the workers, which run them (or only free them) and free them;
    // deliver runs a callback made to run inline itself. I/O thread too, checked like the
    // members above.
    template <typename F>
    void post(F f, Lane lane, std::shared_ptr<OwnJobs> owner = nullptr);
    void deliver(Waiting waiting, bool success, std::vector<std::string> parts);
    void run_inline(Waiting waiting, bool success, std::vector<std::string> parts);
    void settle_connect(int64_t id, ConnectCallbacks callbacks, ConnectOutcome outcome,
                        std::string reason = {});
    void report_link(int64_t id, LinkState state, const std::string& reason);

    zmq::context_t context_;  // first in, last out: every socket closes before it ends
    const CurveKeys keys_;
    WorkerPool pool_;
    ControlSockets control_sockets_;

    // Owned by the I/O thread once it runs (io_owner_; until then, the constructing thread).
    quarn::ThreadOwner io_owner_;
    zmq::socket_t control_;  // ROUTER; every thread's control DEALER connects to it
    std::unordered_map<int64_t, std::unique_ptr<Connection>> connections_;
    Resolver resolver_;
    PendingRequests pending_;
    std::chrono::milliseconds request_timeout_ = QuarnMQ::default_request_timeout;
    bool stopping_ = false;
    bool failed_ = false;      // an exception ended serve(): every request fails at once
    size_t busy_allowed_ = 0;  // workers that may stay busy when the pool counts as quiet
    std::vector<zmq::message_t> incoming_;  // the frames of the control message being read
    OwnControlQueue own_control_;           // what callbacks run here sent, read first
    LinkChange link_change_;                // set before start; may be empty
    uint64_t link_events_ = 0;
    // Written by the I/O thread alone, read by any (request_counts).
    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> sent_again_{0};
    std::atomic<size_t> held_now_{0};
    // The bytes of the replies handed to the workers whose callbacks have not ended yet:
    // past a budget the links are not read, and the kernel's buffers hold what comes.
    const std::shared_ptr<std::atomic<size_t>> replies_out_ =
        std::make_shared<std::atomic<size_t>>(0);

    std::thread io_thread_;
};

}  // namespace quarnmq::detail
