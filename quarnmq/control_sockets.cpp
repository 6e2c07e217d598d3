#include "quarnmq/detail/control_sockets.hpp"

#include "quarnmq/detail/handoff.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

namespace quarnmq::detail {

namespace {

std::atomic<uint64_t> next_serial{1};

// The first byte of a routing id: a worker's socket, or any other thread's.
constexpr char worker_mark = 'w';
constexpr char other_mark = 'a';

bool is_closed(ControlSocketSlot& slot) {
    std::lock_guard lock{slot.mutex};
    return !slot.socket;
}

// The sockets of the calling thread, one per registry; closed when the thread ends.
struct ThreadSockets {
    ~ThreadSockets() {
        for (auto& entry : entries) entry.second->close();
    }

    std::vector<std::pair<uint64_t, std::shared_ptr<ControlSocketSlot>>> entries;
};

thread_local ThreadSockets this_thread;

// The I/O thread's own socket and queue while it runs (OwnControlDiversion).
thread_local zmq::socket_t* own_socket = nullptr;
thread_local OwnControlQueue* own_queue = nullptr;

}  // namespace

void ControlSocketSlot::close() {
    std::lock_guard lock{mutex};
    socket.reset();
}

ControlSockets::ControlSockets(zmq::context_t& context, std::string endpoint)
    : serial_{next_serial.fetch_add(1)}, context_{context}, endpoint_{std::move(endpoint)} {}

zmq::socket_t& ControlSockets::for_this_thread(uint64_t worker) {
    auto& entries = this_thread.entries;
    for (auto& entry : entries)
        if (entry.first == serial_) return *entry.second->socket;
    // Entries of registries that have closed everything are of no more use.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](auto& entry) { return is_closed(*entry.second); }),
                  entries.end());
    entries.emplace_back(serial_, open(worker));
    return *entries.back().second->socket;
}

uint64_t ControlSockets::sending_worker(std::string_view routing_id) {
    uint64_t worker = 0;
    if (routing_id.empty() || routing_id.front() != worker_mark) return 0;
    std::from_chars(routing_id.data() + 1, routing_id.data() + routing_id.size(), worker);
    return worker;
}

std::shared_ptr<ControlSocketSlot> ControlSockets::open(uint64_t worker) {
    auto slot = std::make_shared<ControlSocketSlot>();
    slot->socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
    slot->socket->set(zmq::sockopt::linger, 0);
    // Worker ids are never reused in one pool, nor the other threads' numbers here.
    slot->socket->set(zmq::sockopt::routing_id,
                      worker != 0 ? worker_mark + std::to_string(worker)
                                  : other_mark + std::to_string(opened_.fetch_add(1)));
    // Unbounded, so that handing over a control message never blocks.
    slot->socket->set(zmq::sockopt::sndhwm, 0);
    slot->socket->connect(endpoint_);

    std::lock_guard lock{mutex_};
    slots_.erase(
        std::remove_if(slots_.begin(), slots_.end(), [](auto& other) { return is_closed(*other); }),
        slots_.end());
    slots_.push_back(slot);
    return slot;
}

void ControlSockets::close_all() {
    std::lock_guard lock{mutex_};
    for (auto& slot : slots_) slot->close();
    slots_.clear();
}

OwnControlDiversion::OwnControlDiversion(zmq::socket_t& socket, OwnControlQueue& queue) {
    own_socket = &socket;
    own_queue = &queue;
}

OwnControlDiversion::~OwnControlDiversion() {
    own_socket = nullptr;
    own_queue = nullptr;
}

void queue_control(zmq::socket_t& socket, std::string_view command, std::string_view data) {
    queue_control(socket, command, zmq::message_t{data.data(), data.size()});
}

// Both frames are copied into their messages before the release: a copy made inside send,
// after it, would be a write that the I/O thread's read of the message does not follow.
void queue_control(zmq::socket_t& socket, std::string_view command, zmq::message_t data) {
    if (&socket == own_socket) {
        own_queue->push_back({std::string{command}, std::move(data)});
        return;
    }
    zmq::message_t name{command.data(), command.size()};
    release_before_send();
    socket.send(name, zmq::send_flags::sndmore);
    socket.send(data, zmq::send_flags::none);
}

}  // namespace quarnmq::detail
