// A libuv TCP handle held by shared_ptr: per-handle handlers for the data, end, error and
// listen events, user data, writes that own their bytes, and a close that lets the
// queued writes finish first. Every operation runs on the loop's thread; other threads
// hand theirs over with Loop::post.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "uvlite/handle.hpp"
#include "uvlite/timer.hpp"

namespace uvlite {

class Tcp : public Handle<Tcp, uv_tcp_t> {
  public:
    using DataHandler = std::function<void(Tcp&, const char* bytes, size_t count)>;
    using EventHandler = std::function<void(Tcp&)>;
    using ErrorHandler = std::function<void(Tcp&, int status)>;

    // How long a close waits on queued writes that make no progress (a peer that does
    // not read) before it drops them and resets the connection.
    static constexpr std::chrono::milliseconds default_stall_limit{30000};

    static std::shared_ptr<Tcp> create(std::shared_ptr<Loop> loop);

    Tcp(Token, std::shared_ptr<Loop> loop) : Handle{std::move(loop)} {}

    // Bytes read (each block at most Loop::read_buffer_size); end of the peer's stream;
    // a read error or a failed incoming connection; a connection ready to be accepted.
    void on_data(DataHandler handler) { data_handler = std::move(handler); }
    void on_end(EventHandler handler) { end_handler = std::move(handler); }
    void on_error(ErrorHandler handler) { error_handler = std::move(handler); }
    void on_listen(EventHandler handler) { listen_handler = std::move(handler); }

    // Held until the close completes.
    void user_data(std::shared_ptr<void> data) { user = std::move(data); }
    template <typename T>
    T* user_data() const {
        return static_cast<T*>(user.get());
    }

    // These return 0 or a libuv error code.
    int bind(const sockaddr& address, unsigned flags = 0);
    int listen(int backlog);
    int accept(Tcp& client);
    int sockname(sockaddr_storage& address) const;
    int read_start();
    void read_stop() { uv_read_stop(as_stream()); }

    // Queues the bytes as one write; the handle owns them until the write completes.
    // Failures are silent (no memory for the request included); after close() nothing
    // is written.
    void write(std::string bytes) noexcept;
    void write(const char* bytes, size_t count) { write(std::string{bytes, count}); }

    // Stops reading and closes once the queued writes have completed, dropping input that
    // was never read; harmless twice. Every handler that throws ends in it.
    void close() noexcept;
    bool closing() const { return close_requested; }

    void stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  private:
    friend Handle;
    struct WriteRequest;

    uv_stream_t* as_stream() { return reinterpret_cast<uv_stream_t*>(&raw); }
    void watch_for_stall();
    void discard_unread_input();
    void finish_close();
    void reset_close();
    void released();

    static void on_connection(uv_stream_t* server, int status);
    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void on_written(uv_write_t* request, int status);

    DataHandler data_handler;
    EventHandler end_handler;
    ErrorHandler error_handler;
    EventHandler listen_handler;
    std::shared_ptr<void> user;

    bool close_requested = false;
    bool input_open = false;  // reading was started and the peer has not ended or failed
    size_t pending_writes = 0;
    std::chrono::milliseconds stall_limit_ = default_stall_limit;
    std::shared_ptr<Timer> stall_guard;  // only while a close waits on a slow peer
    size_t unsent_at_last_check = 0;
};

}  // namespace uvlite
