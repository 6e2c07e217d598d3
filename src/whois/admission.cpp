#include "whois/admission.hpp"

#include <algorithm>
#include <utility>

Admission::Admission(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
                     std::function<bool()> accept)
    : cap{std::move(cap)},
      maxConnections{max_connections},
      perConnectionCap{per_connection_cap},
      accept{std::move(accept)} {}

// One query may always be under way, so that an answer comes that looks at the cap again.
bool Admission::Room() const {
    return queriesUnderWay < std::max<size_t>(1, cap());
}

void Admission::ListenerReady() {
    listenerWaiting = true;
    AcceptWaiting();
}

// Not accepted, the connection stays with libuv, which stops polling the listener until
// it is: the kernel's backlog holds the rest.
void Admission::AcceptWaiting() {
    if (!listenerWaiting || !Room() || open >= maxConnections) return;
    listenerWaiting = false;
    if (!accept()) listenerWaiting = true;  // tried again when a query or connection ends
}

void Admission::Accepted(AdmittedConnection& connection) {
    connection.counted = true;
    ++open;
    Move(connection, State::reading);
    connection.Read(true);
    connection.IdleTimer(true);
}

void Admission::Block(AdmittedConnection& connection, const char* data, size_t count) {
    if (Room()) return connection.Intake(data, count);
    if (heldBytes + count > held_back_limit) return Close(connection);
    connection.heldBack.assign(data, count);
    heldBytes += count;
    Move(connection, State::held);
    connection.Read(false);
    connection.IdleTimer(false);
}

void Admission::QueryStarted(AdmittedConnection& connection) {
    ++queriesUnderWay;
    ++connection.queriesUnderWay;
    connection.IdleTimer(false);
    if (connection.queriesUnderWay >= perConnectionCap && connection.state() == State::reading) {
        connection.Read(false);
        Move(connection, State::full);
    }
    if (!Room()) PauseAll();
}

void Admission::QueryFinished(AdmittedConnection* connection) {
    --queriesUnderWay;
    if (connection != nullptr && --connection->queriesUnderWay == 0 &&
        (connection->state() == State::reading || connection->state() == State::paused))
        connection->IdleTimer(true);
    ServeWaiting();
    AcceptWaiting();
}

void Admission::PeerGone(AdmittedConnection& connection) {
    if (connection.queriesUnderWay == 0 && connection.state() != State::held) Close(connection);
}

void Admission::Close(AdmittedConnection& connection) {
    Move(connection, State::closed);
    connection.Close();
}

void Admission::Forget(AdmittedConnection& connection) {
    heldBytes -= connection.heldBack.size();
    connection.heldBack.clear();
    Move(connection, State::closed);
    if (!std::exchange(connection.counted, false)) return;
    --open;
    AcceptWaiting();
}

void Admission::PauseAll() {
    for (AdmittedConnection* connection : reading) {
        connection->Read(false);
        connection->admissionState = State::paused;
        connection->list = &waiting;
    }
    waiting.splice(waiting.end(), reading);
}

// Held blocks and paused connections in the order they came to wait; a paused connection
// takes no room until it sends, so all of them read again while there is room.
void Admission::ServeWaiting() {
    while (Room() && !waiting.empty()) {
        AdmittedConnection& connection = *waiting.front();
        std::string block = std::move(connection.heldBack);
        connection.heldBack.clear();
        heldBytes -= block.size();
        Move(connection, State::reading);
        connection.Read(true);
        if (!block.empty()) connection.Intake(block.data(), block.size());
    }
}

void Admission::Move(AdmittedConnection& connection, State to) {
    if (connection.list != nullptr) {
        connection.list->erase(connection.position);
        connection.list = nullptr;
    }
    connection.admissionState = to;
    std::list<AdmittedConnection*>* into = to == State::reading                       ? &reading
                                           : to == State::paused || to == State::held ? &waiting
                                                                                      : nullptr;
    if (into == nullptr) return;
    connection.position = into->insert(into->end(), &connection);
    connection.list = into;
}
