#include "daemon/mq.hpp"

#include <sstream>

#include "console/console_writer.hpp"
#include "console/log_text.hpp"

void mq_log_sink(quarnmq::LogLevel level, const char* file, int line, std::string msg) {
    // One line per message, queued whole: the library logs from several threads at once,
    // and its I/O thread must never wait on standard output. msg may carry strings from
    // the daemon, hence the escaping.
    std::ostringstream text;
    text << level << " " << file << ":" << line << log_text(msg) << "\n";
    ConsoleWriter::standard_output().write(text.str());
}

MQ::MQ(quarnmq::address remote, bool verbose)
    : QuarnMQ{quarnmq::Logger{mq_log_sink}, quarnmq::LogLevel{2}} {
    if (verbose) log_level(quarnmq::LogLevel{4});
    start();
    daemon = connect_remote(remote, quarnmq::ConnectSuccess{}, quarnmq::ConnectFailure{});
}
