#include "daemon/mq.hpp"

#include <iostream>
#include <sstream>

void mq_log_sink(quarnmq::LogLevel level, const char* file, int line, std::string msg) {
    // One write per line: the library logs from several threads at once.
    std::ostringstream text;
    text << level << " " << file << ":" << line << msg << "\n";
    std::cout << text.str() << std::flush;
}

MQ::MQ(quarnmq::address remote, bool verbose)
    : QuarnMQ{quarnmq::Logger{mq_log_sink}, quarnmq::LogLevel{2}} {
    if (verbose) log_level(quarnmq::LogLevel{4});
    start();
    daemon = connect_remote(remote, quarnmq::ConnectSuccess{}, quarnmq::ConnectFailure{});
}
