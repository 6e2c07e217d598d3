// The daemon's socket loop: one ROUTER socket served by the calling thread. Requests are
// [identity, command, tag, body]; replies [identity, "REPLY", tag, status, body].
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "quarnd/curve_key.hpp"
#include "quarnd/listen_url.hpp"
#include "quarnd/records.hpp"

namespace quarnd {

class Server {
  public:
    struct Options {
        std::chrono::milliseconds reply_delay{0};
        bool verbose = false;  // one stdout line per request: command and status
    };

    // Binds at once (throws zmq::error_t when it cannot); a CURVE server when `key` is set.
    Server(RecordStore records, const ListenUrl& url, const CurveKey* key, Options options);
    // Closes the socket and removes an ipc socket file.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The URL actually bound: a requested port 0 is replaced by the port chosen.
    const std::string& url() const { return bound_url_; }

    // Serves; each time `event_fd` becomes readable calls on_event, and returns once that
    // returns false.
    void run(int event_fd, const std::function<bool()>& on_event);

    // Answers the requests already taken: those received, and those queued on the socket
    // (their senders cannot tell them apart), delayed replies at their time. Reads no more
    // once the queue has stayed empty a moment; past `limit`, replies still delayed go at
    // once. Returns how many requests were answered. The replies are flushed when the
    // server is destroyed.
    uint64_t drain(std::chrono::milliseconds limit);

    // From the next request on, answers from `records`.
    void replace_records(RecordStore records) { records_ = std::move(records); }
    const RecordStore& records() const { return records_; }

    // Requests answered since the start.
    uint64_t requests_answered() const { return answered_; }

  private:
    // With a fixed delay every reply falls due after all those queued before it, so a
    // FIFO is an ordered timer queue.
    struct DelayedReply {
        std::chrono::steady_clock::time_point due;
        zmq::message_t identity;
        zmq::message_t tag;
        std::string_view status;
        std::string body;
    };

    // Returns false when no request was waiting.
    bool serve_one_request();
    void send_reply(zmq::message_t& identity, zmq::message_t& tag, std::string_view status,
                    const std::string& body);
    void send_due_replies();
    std::chrono::milliseconds poll_timeout() const;

    RecordStore records_;
    const Options options_;
    const std::string ipc_path_;  // empty for tcp
    zmq::context_t context_{1};
    zmq::socket_t socket_;
    std::string bound_url_;
    std::deque<DelayedReply> delayed_;
    uint64_t answered_ = 0;
};

}  // namespace quarnd
