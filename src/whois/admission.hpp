// Which client connections may read, and when the listener may accept: the server's cap
// on queries under way, back-pressure at it, and the idle time-outs. It keeps no socket
// itself; the connections are reached through AdmittedConnection. Loop thread only: the
// thread that made it, checked in every operation.
//
// A connection is in one of these states:
//   reading   reading; its idle timer runs while no query of its own is under way
//   full      its own cap of queries reached: not reading
//   paused    the server at its cap: not reading; the idle timer as when reading
//   held      a block came in at the cap and waits in a bounded copy: not reading,
//             no idle timer (a query waits)
//   closed    its close is under way
//
// Transitions (at the cap the listener is not accepted from: new connections wait in the
// kernel's backlog, their bytes in its buffers):
//   accepted                   -> reading (only while there is room)
//   reading, a query starts    -> reading, or full at its own cap; at the server's cap
//                                 every reading connection -> paused
//   reading, a block at cap    -> held, or closed when the held copies are at their bound
//   room again                 -> waiting ones in arrival order: held -> its block taken,
//                                 paused -> reading; then the listener accepts again
//   peer gone, no query        -> closed
//
// Draining (a stop): the listener is not accepted from again; the connections are served
// as before, each closed after its answer; CloseIdle closes those with nothing under way
// and no bytes waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "checks/thread_owner.hpp"

class AdmittedConnection;

class Admission {
  public:
    enum class State { reading, full, paused, held, closed };

    // Copies of blocks that came in at the cap, all connections together.
    static constexpr size_t held_back_limit = 256 * 1024;

    // cap: how many queries may be under way now (asked at every decision, as it may
    // change); accept: accepts one connection from the listener, false when it could not.
    Admission(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
              std::function<bool()> accept);

    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The listener has a connection waiting: accepted now when there is room.
    void ListenerReady();
    void Accepted(AdmittedConnection& connection);
    // A block read from connection: taken as a query now, or held back at the cap.
    void Block(AdmittedConnection& connection, const char* data, size_t count);
    void QueryStarted(AdmittedConnection& connection);
    // connection is null when its state is gone already (an earlier answer closed it).
    void QueryFinished(AdmittedConnection* connection);
    // The peer ended its stream or the connection failed.
    void PeerGone(AdmittedConnection& connection);
    void Close(AdmittedConnection& connection);
    // The connection's state is going away, its descriptor with it.
    void Forget(AdmittedConnection& connection);
    // Begins draining; drained runs once, when no query is under way and every
    // connection has gone (at once when that is so already).
    void Drain(std::function<void()> drained);
    // Closes every connection that has no query under way, held or on its way in.
    void CloseIdle();

    size_t queries() const { return queries_under_way_; }
    size_t connections() const { return open_; }
    size_t held_bytes() const { return held_bytes_; }

  private:
    bool Room() const;
    void AcceptWaiting();
    void PauseAll();
    void ServeWaiting();
    void Move(AdmittedConnection& connection, State to);
    void CheckDrained();

    const quarn::ThreadOwner owner_;  // the thread that made it: the server's loop thread
    const std::function<size_t()> cap_;
    const size_t max_connections_;
    const size_t per_connection_cap_;
    const std::function<bool()> accept_;

    size_t queries_under_way_ = 0;
    size_t open_ = 0;
    size_t held_bytes_ = 0;
    bool listener_waiting_ = false;
    bool draining_ = false;
    std::function<void()> drained_;           // while draining, until it has run
    std::list<AdmittedConnection*> reading_;  // in the reading state
    std::list<AdmittedConnection*> waiting_;  // paused or held, in arrival order
};

// A connection as admission sees it: what it can be told to do, and its admission state.
class AdmittedConnection {
  public:
    virtual void Read(bool on) = 0;
    virtual void IdleTimer(bool on) = 0;
    virtual void Close() = 0;
    // Whether bytes have come that were not read yet (a query on its way in).
    virtual bool InputWaiting() const = 0;
    // Takes a block as a query.
    virtual void Intake(const char* data, size_t count) = 0;

    Admission::State state() const { return admission_state_; }
    size_t queries() const { return queries_under_way_; }

  protected:
    AdmittedConnection() = default;
    ~AdmittedConnection() = default;

  private:
    friend Admission;
    Admission::State admission_state_ = Admission::State::closed;
    bool counted_ = false;  // among the open connections
    size_t queries_under_way_ = 0;
    std::string held_back_;
    std::list<AdmittedConnection*>* list_ = nullptr;  // reading or waiting, if either
    std::list<AdmittedConnection*>::iterator position_;
};
