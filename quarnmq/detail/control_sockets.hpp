// The per-thread sockets on which control messages reach the I/O thread. Each thread that
// asks gets a DEALER of its own, connected to the I/O thread's ROUTER. A thread that ends
// closes its own sockets; close_all() closes those still open before the context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

namespace quarnmq::detail {

// One thread's socket, shared by that thread and the registry; whichever closes it first
// does so under the mutex, the other finds it gone.
struct ControlSocketSlot {
    void close();

    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
};

class ControlSockets {
  public:
    ControlSockets(zmq::context_t& context, std::string endpoint);

    // The calling thread's socket, made on first use; worker is the pool's id of the
    // thread, 0 when it is none of the library's workers. The routing id, which the I/O
    // thread sees with every message, carries that id.
    zmq::socket_t& for_this_thread(uint64_t worker);
    static uint64_t sending_worker(std::string_view routing_id);

    // Closes every socket still open. Only once no other thread sends any more.
    void close_all();

  private:
    std::shared_ptr<ControlSocketSlot> open(uint64_t worker);

    // Tells this registry apart from any earlier one that had the same address.
    const uint64_t serial_;
    zmq::context_t& context_;
    const std::string endpoint_;
    std::atomic<uint64_t> opened_{0};  // numbers the routing ids
    std::mutex mutex_;
    std::vector<std::shared_ptr<ControlSocketSlot>> slots_;
};

// A control message that the I/O thread sends itself, from a callback it runs: it waits in
// the I/O thread's own queue, read before the ROUTER, and takes no socket round trip.
struct OwnControl {
    std::string command;
    zmq::message_t data;
};
using OwnControlQueue = std::deque<OwnControl>;

// On the I/O thread, for as long as it runs: what it queues on its own control socket
// (socket, never written to) goes to queue instead. The socket tells its own engine's
// messages apart from those for another engine's I/O thread.
class OwnControlDiversion {
  public:
    OwnControlDiversion(zmq::socket_t& socket, OwnControlQueue& queue);
    ~OwnControlDiversion();

    OwnControlDiversion(const OwnControlDiversion&) = delete;
    OwnControlDiversion& operator=(const OwnControlDiversion&) = delete;
};

// Queues one control message (two frames: command, data) on a thread's control socket,
// released for the I/O thread (see handoff.hpp), or in the I/O thread's own queue when the
// socket is its own. Every control message goes out here.
void queue_control(zmq::socket_t& socket, std::string_view command, std::string_view data);
void queue_control(zmq::socket_t& socket, std::string_view command, zmq::message_t data);

}  // namespace quarnmq::detail
