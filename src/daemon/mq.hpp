// The server's one connection to the name-service daemon.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/control_messages.hpp"
#include "quarnmq/quarnmq.hpp"

class MQ : public quarnmq::QuarnMQ {
  public:
    // How much the library logs: warnings and worse, or with -v everything to debug.
    static constexpr quarnmq::LogLevel default_log_level = quarnmq::LogLevel::warn;
    static constexpr quarnmq::LogLevel verbose_log_level = quarnmq::LogLevel::debug;

    // Starts the messaging library and hands it the connect to the daemon. With verbose
    // set, the library logs at verbose_log_level. on_link hears of every change of the link
    // to the daemon, on a library thread.
    MQ(quarnmq::address remote, bool verbose, quarnmq::LinkChange on_link = {});

    MQ(const MQ&) = delete;
    MQ& operator=(const MQ&) = delete;

    // Sends command with the given data parts to the daemon and returns at once; the
    // library later calls callback(success, parts) once, on one of its threads. A callback
    // passed as an rvalue is moved, not copied (quarnmq::reply_callback).
    template <typename Callback, typename... Parts>
    void request(std::string_view command, Callback&& callback, const Parts&... parts) {
        QuarnMQ::request(daemon_, command, std::forward<Callback>(callback), parts...);
    }
    // The same, waiting until deadline at the latest; past it, not sent (QuarnMQ::request).
    template <typename Callback, typename... Parts>
    void request(std::chrono::steady_clock::time_point deadline, std::string_view command,
                 Callback&& callback, const Parts&... parts) {
        QuarnMQ::request(deadline, daemon_, command, std::forward<Callback>(callback), parts...);
    }

  private:
    quarnmq::ConnectionID daemon_;
};

// Writes one library message to standard output, at the priority of its level, as
// "LEVEL FILE:LINEMESSAGE", the message in the form of log_text.
void mq_log_sink(quarnmq::LogLevel level, const char* file, int line, std::string msg);
