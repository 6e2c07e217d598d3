// The server's one connection to the name-service daemon.
#pragma once

#include <string>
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
    // set, the library logs at verbose_log_level.
    MQ(quarnmq::address remote, bool verbose);

    MQ(const MQ&) = delete;
    MQ& operator=(const MQ&) = delete;

    // Sends command with the given data parts to the daemon and returns at once; the
    // library later calls callback(success, parts) once, on one of its threads.
    template <typename Callback, typename... Parts>
    void request(std::string command, const Callback& callback, const Parts&... parts) {
        quarnmq::ConnectionID to = daemon_;
        QuarnMQ::request(std::move(to), command, quarnmq::ReplyCallback{callback}, parts...);
    }

  private:
    quarnmq::ConnectionID daemon_;
};

// Writes one library message to standard output as "LEVEL FILE:LINEMESSAGE", the
// message in the form of log_text.
void mq_log_sink(quarnmq::LogLevel level, const char* file, int line, std::string msg);
