#include "quarnmq/quarnmq.hpp"

#include <atomic>

#include "quarnmq/detail/control_sockets.hpp"
#include "quarnmq/detail/engine.hpp"

namespace quarnmq {

// This library only makes outgoing connections: it neither serves peers nor looks them up,
// so the flag that would let peers connect in and the lookup are accepted and not kept.
QuarnMQ::QuarnMQ(std::string pubkey, std::string privkey, bool /*accepts_peers*/, Lookup /*lookup*/,
                 Logger logger, LogLevel level)
    : engine_{std::make_unique<detail::Engine>(std::move(pubkey), std::move(privkey),
                                               std::move(logger), level)} {}

QuarnMQ::QuarnMQ(Logger logger, LogLevel level)
    : QuarnMQ{"",   "", false, [](std::string_view) { return std::string{}; }, std::move(logger),
              level} {}

// Shut down while this object is whole: callbacks that still run may send requests.
QuarnMQ::~QuarnMQ() {
    engine_->shutdown();
}

void QuarnMQ::log_level(LogLevel level) {
    engine_->log.level(level);
}

LogLevel QuarnMQ::log_level() const {
    return engine_->log.level();
}

void QuarnMQ::request_timeout(std::chrono::milliseconds timeout) {
    engine_->set_request_timeout(timeout);
}

void QuarnMQ::on_link_change(LinkChange observer) {
    engine_->on_link_change(std::move(observer));
}

void QuarnMQ::start() {
    engine_->start();
}

RequestCounts QuarnMQ::request_counts() const {
    return engine_->request_counts();
}

size_t QuarnMQ::callback_capacity() const {
    return engine_->callback_capacity();
}

zmq::socket_t& QuarnMQ::get_control_socket() {
    return engine_->control_socket();
}

bool QuarnMQ::on_worker() const {
    return engine_->on_worker();
}

bool QuarnMQ::on_io_thread() const {
    return engine_->on_io_thread();
}

bool QuarnMQ::run_own_replies_until(const std::function<bool()>& ready,
                                    std::chrono::steady_clock::time_point deadline) {
    return engine_->run_own_replies_until(ready, deadline);
}

namespace detail {

namespace {
std::atomic<ControlSink> control_sink{nullptr};
}

void divert_control_messages(ControlSink sink) {
    control_sink.store(sink, std::memory_order_release);
}

void send_control(zmq::socket_t& socket, std::string_view command, std::string data) {
    if (ControlSink sink = control_sink.load(std::memory_order_acquire))
        return sink(command, std::move(data));
    queue_control(socket, command, data);
}

void send_control(zmq::socket_t& socket, std::string_view command, zmq::message_t data) {
    if (ControlSink sink = control_sink.load(std::memory_order_acquire))
        return sink(command, data.to_string());
    queue_control(socket, command, std::move(data));
}

}  // namespace detail
}  // namespace quarnmq
