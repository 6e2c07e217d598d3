// The request/reply messaging library: one QuarnMQ object runs an internal I/O thread
// that owns the transport sockets and a pool of worker threads that run reply callbacks.
// Connects and requests reach the I/O thread as control messages (a command word and a
// bencoded dictionary) sent on the calling thread's control socket.
//
// The interface is this header with address.hpp, connection_id.hpp and log_level.hpp;
// quarnmq/detail/ holds the library's inside, for its own files and its tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnmq/address.hpp"
#include "quarnmq/connection_id.hpp"
#include "quarnmq/log_level.hpp"

// Sockets pass through this header by reference only: whoever uses one includes zmq.hpp.
namespace zmq {
class socket_t;
class message_t;
}  // namespace zmq

namespace quarnmq {

using Logger = std::function<void(LogLevel level, const char* file, int line, std::string msg)>;
using Lookup = std::function<std::string(std::string_view)>;
using ConnectSuccess = std::function<void(ConnectionID)>;
using ConnectFailure = std::function<void(ConnectionID, std::string_view reason)>;

// A request's reply handler, run at most once on a library thread. Held by unique_ptr from
// the request on: the callable is moved into its one allocation and never copied, so it
// may own what cannot be copied.
class ReplyCallback {
  public:
    virtual ~ReplyCallback() = default;
    ReplyCallback(const ReplyCallback&) = delete;
    ReplyCallback& operator=(const ReplyCallback&) = delete;

    // Whether there is anything to run (one made from an empty std::function has not).
    explicit operator bool() const { return runnable(); }
    void operator()(bool success, std::vector<std::string> parts) {
        run(success, std::move(parts));
    }
    // Whether the I/O thread runs it as its reply is read (see inline_reply_callback).
    bool runs_inline() const { return runs_inline_; }

  protected:
    explicit ReplyCallback(bool runs_inline = false) : runs_inline_{runs_inline} {}

  private:
    virtual bool runnable() const = 0;
    virtual void run(bool success, std::vector<std::string> parts) = 0;

    const bool runs_inline_;
};

namespace detail {
// Made with it, a reply handler runs on the I/O thread.
struct RunsInline {};

template <typename F>
class ReplyHandler final : public ReplyCallback {
  public:
    template <typename... Args>
    explicit ReplyHandler(std::in_place_t, Args&&... args) : f_{std::forward<Args>(args)...} {}
    template <typename... Args>
    explicit ReplyHandler(RunsInline, Args&&... args)
        : ReplyCallback{true}, f_{std::forward<Args>(args)...} {}

  private:
    bool runnable() const override {
        if constexpr (std::is_constructible_v<bool, const F&>)
            return static_cast<bool>(f_);
        else
            return true;
    }
    void run(bool success, std::vector<std::string> parts) override {
        f_(success, std::move(parts));
    }

    F f_;
};
}  // namespace detail

// callback (any callable taking the success flag and the parts) as a reply handler; one
// already made, or nullptr (nothing waits for the reply), passes as it is.
template <typename F>
std::unique_ptr<ReplyCallback> reply_callback(F&& callback) {
    using Callable = std::decay_t<F>;
    if constexpr (std::is_convertible_v<Callable, std::unique_ptr<ReplyCallback>>)
        return std::forward<F>(callback);
    else
        return std::make_unique<detail::ReplyHandler<Callable>>(std::in_place,
                                                                std::forward<F>(callback));
}

// A reply handler of type F made in place from args: no move of F at all.
template <typename F, typename... Args>
std::unique_ptr<ReplyCallback> make_reply_callback(Args&&... args) {
    return std::make_unique<detail::ReplyHandler<F>>(std::in_place, std::forward<Args>(args)...);
}

// A reply handler that the I/O thread runs itself, as soon as the reply (or the failure)
// is in, so that no worker is woken for it: for a callback that is short and never blocks,
// one that reads the reply and hands the result on, or sends further requests (which go
// to the I/O thread's own queue, not through a control socket). The I/O thread serves
// every link meanwhile, so the callback must not wait for a reply (wait_for_reply throws
// there), take a lock that is held for long, or destroy the library. One that throws is
// logged and the I/O thread carries on. Replies read together run in the order read. A
// reply over QuarnMQ::max_inline_reply_bytes runs on a worker all the same, so the callback
// must also be one a worker may run.
template <typename F>
std::unique_ptr<ReplyCallback> inline_reply_callback(F&& callback) {
    return std::make_unique<detail::ReplyHandler<std::decay_t<F>>>(detail::RunsInline{},
                                                                   std::forward<F>(callback));
}

// The same, made in place from args.
template <typename F, typename... Args>
std::unique_ptr<ReplyCallback> make_inline_reply_callback(Args&&... args) {
    return std::make_unique<detail::ReplyHandler<F>>(detail::RunsInline{},
                                                     std::forward<Args>(args)...);
}
// How a connection's link stands: up (its handshake succeeded), down (never up yet, or
// lost, and the remote cannot be reached), not answering (the remote's transport takes
// the connection but the remote does not answer: a link silent while requests wait on it,
// a handshake that does not come), or refused (the handshake cannot succeed: the remote
// refused it, or it is not a remote this library talks to).
enum class LinkState { up, down, not_answering, refused };
// A connection's link changed. event numbers grow with every change, so that a receiver
// that sees two out of order can keep the later one. reason says why a link is refused
// (text from the remote among it, unescaped), and is empty in every other state.
using LinkChange =
    std::function<void(ConnectionID, LinkState state, uint64_t event, const std::string& reason)>;

// n random characters from [0-9A-Za-z].
std::string make_random_string(size_t n);

namespace detail {
class Engine;

// Queues one control message (two frames: command, data) for the I/O thread, or hands it
// to the control sink when one is set.
void send_control(zmq::socket_t& socket, std::string_view command, std::string data);
// The same for data already in the frame that carries it, which goes over as it is.
void send_control(zmq::socket_t& socket, std::string_view command, zmq::message_t data);

// The seam for tests of the control messages an application composes: with a sink set,
// every message that send_control is given goes to the sink instead, on the calling
// thread, and the callables it carries stay the caller's to free (the library's own QUIT
// and TIMEOUT still reach the I/O thread). A sink that throws zmq::error_t acts as a
// thread whose control socket cannot be made. nullptr ends the diversion. Any thread.
using ControlSink = void (*)(std::string_view command, std::string data);
void divert_control_messages(ControlSink sink);
}  // namespace detail

// What the library has done with requests while their links were down, since it started.
struct RequestCounts {
    uint64_t held = 0;        // requests held as they came, for want of a live link
    uint64_t sent_again = 0;  // requests lost with a link and sent once more on the next
    size_t held_now = 0;      // requests held at the end of the I/O thread's last turn
};

class QuarnMQ {
  public:
    static constexpr std::chrono::milliseconds default_request_timeout{15000};
    // How many callbacks may block at once, each waiting for the reply to a request it
    // sent itself; those replies run on further threads (or on the waiting one, see
    // wait_for_reply), never behind the blocked ones, and must not block themselves.
    static constexpr size_t max_blocking_callbacks = 4096;
    // The requests held while their links are down, and their frames' bytes, in all.
    static constexpr size_t max_held_requests = 16384;
    static constexpr size_t max_held_bytes = 32 << 20;
    // The most a reply may hold: its parts (the frames after the tag) and their bytes in
    // all. One frame at the transport's bound (16 MiB) still fits, with a status part.
    static constexpr size_t max_reply_parts = 64;
    static constexpr size_t max_reply_bytes = (16 << 20) + (1 << 20);
    // The most a reply may hold for its inline callback to run on the I/O thread: reading
    // a larger one would hold up every link for longer than a worker's wake-up costs, so
    // it goes to a worker like any other.
    static constexpr size_t max_inline_reply_bytes = 64 << 10;

    QuarnMQ(std::string pubkey, std::string privkey, bool accepts_peers, Lookup lookup,
            Logger logger, LogLevel level);
    QuarnMQ(Logger logger, LogLevel level);

    // Stops the library: every request still waiting gets its callback with success
    // false, the I/O thread is joined, and the sockets are closed once every worker has
    // ended. Workers are detached threads, waited for rather than joined; destroyed inside
    // one of its own callbacks, the library waits for the others and that worker ends when
    // its callback returns.
    ~QuarnMQ();

    QuarnMQ(const QuarnMQ&) = delete;
    QuarnMQ& operator=(const QuarnMQ&) = delete;

    void log_level(LogLevel level);
    LogLevel log_level() const;

    // How long a request waits for its reply before its callback gets success false.
    // Applies to requests sent afterwards.
    void request_timeout(std::chrono::milliseconds timeout);

    // Called on a worker for every change of a connection's link. Set before start().
    void on_link_change(LinkChange observer);

    // Starts the I/O thread; control messages may be sent from any thread afterwards.
    void start();

    // How many callbacks may block at once now: max_blocking_callbacks, or fewer once the
    // system has refused the library a thread (raised again when it allows one). Any thread.
    size_t callback_capacity() const;

    // The counts of held and resent requests so far. Any thread.
    RequestCounts request_counts() const;

    // The calling thread's own control socket (made on first use).
    zmq::socket_t& get_control_socket();

    // Built by the application, not by the library: they only compose control messages.
    // Both are defined in src/daemon/control_messages.hpp, which the application includes.
    //
    // Callbacks run on the library's worker threads, never on the caller's (a reply callback
    // made by inline_reply_callback on its I/O thread). on_connect runs
    // once the first handshake with the remote has succeeded; on_failure when the connect
    // cannot be set up (the endpoint or key is refused); either may be empty. Both are
    // freed after that, or when the library stops. The connection reconnects by itself.
    //
    // Until the link is up, and while it is down, requests on it are held (up to
    // max_held_requests and max_held_bytes in all) and go out when it is up; a request on
    // the wire when its link is lost is sent again, once, on the next link. Either way it
    // keeps the deadline of its time-out, which counts from the request. A reply is
    // matched by its tag; a reply to a tag that is not waiting (a second one, a late one)
    // is dropped, and so is a reply over max_reply_parts or max_reply_bytes, whose
    // request then fails.
    //
    // A request's callback runs exactly once: with true and the reply's parts, or with
    // false and no parts after the time-out, when the holding bounds are full, when its
    // link is lost a second time, when its reply is over the bounds, when the connection
    // is unknown, or when the library stops first (at shutdown, or when its I/O thread
    // has stopped on an error). When the calling thread cannot hand
    // the request over (its control socket cannot be made), it runs at once, on the
    // calling thread, with false.
    template <typename... Option>
    ConnectionID connect_remote(const address& remote, ConnectSuccess on_connect,
                                ConnectFailure on_failure, const Option&... options);

    // callback is what reply_callback takes.
    template <typename Callback, typename... T>
    void request(const ConnectionID& to, std::string_view cmd, Callback&& callback,
                 const T&... data);
    // The same, but the request waits for its reply until deadline at the latest: its
    // time-out ends at the earlier of the two. One whose deadline has passed is not sent:
    // its callback runs at once, on the calling thread, with false.
    template <typename Callback, typename... T>
    void request(std::chrono::steady_clock::time_point deadline, const ConnectionID& to,
                 std::string_view cmd, Callback&& callback, const T&... data);

    // Waits until future is ready or timeout has passed; true when it is. Inside one of the
    // library's callbacks, the calling thread meanwhile runs the callbacks of the requests
    // it has sent itself, so that their replies wake no other thread; future must then be
    // made ready by one of those callbacks (which, made to run inline, run on the I/O thread
    // and wake the waiting one). In a callback run on the I/O thread, which would wait for
    // replies only it can read, it throws std::logic_error. On any other thread, a plain
    // wait.
    template <typename T>
    bool wait_for_reply(std::future<T>& future, std::chrono::milliseconds timeout);

  private:
    // deadline: detail::deadline_count's, or 0 for the time-out alone.
    template <typename... T>
    void send_request(int64_t deadline, const ConnectionID& to, std::string_view cmd,
                      std::unique_ptr<ReplyCallback> owned, const T&... data);
    bool on_worker() const;
    bool on_io_thread() const;
    bool run_own_replies_until(const std::function<bool()>& ready,
                               std::chrono::steady_clock::time_point deadline);

    std::atomic<int64_t> next_conn_id_{1};
    std::unique_ptr<detail::Engine> engine_;
};

template <typename T>
bool QuarnMQ::wait_for_reply(std::future<T>& future, std::chrono::milliseconds timeout) {
    if (on_io_thread())
        throw std::logic_error{"quarnmq: wait_for_reply in a callback run on the I/O thread"};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!on_worker()) return future.wait_until(deadline) == std::future_status::ready;
    return run_own_replies_until(
        [&future] { return future.wait_for(std::chrono::seconds{0}) == std::future_status::ready; },
        deadline);
}

}  // namespace quarnmq
