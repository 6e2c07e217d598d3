#include "whois/admission.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr const char* admission_rule =
    "admission: the loop thread only (the thread that made the server, which runs its loop)";

}  // namespace

Admission::Admission(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
                     std::function<bool()> accept)
    : cap_{std::move(cap)},
      max_connections_{max_connections},
      per_connection_cap_{per_connection_cap},
      accept_{std::move(accept)} {}

// One query may always be under way, so that an answer comes that looks at the cap again.
bool Admission::Room() const {
    return queries_under_way_ < std::max<size_t>(1, cap_());
}

void Admission::ListenerReady() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    listener_waiting_ = true;
    AcceptWaiting();
}

// Not accepted, the connection stays with libuv, which stops polling the listener until
// it is: the kernel's backlog holds the rest.
void Admission::AcceptWaiting() {
    if (!listener_waiting_ || draining_ || !Room() || open_ >= max_connections_) return;
    listener_waiting_ = false;
    if (!accept_()) listener_waiting_ = true;  // tried again when a query or connection ends
}

void Admission::Accepted(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    connection.counted_ = true;
    ++open_;
    Move(connection, State::reading);
    connection.Read(true);
    connection.IdleTimer(true);
}

void Admission::Block(AdmittedConnection& connection, const char* data, size_t count) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (Room()) return connection.Intake(data, count);
    if (held_bytes_ + count > held_back_limit) return Close(connection);
    connection.held_back_.assign(data, count);
    held_bytes_ += count;
    Move(connection, State::held);
    connection.Read(false);
    connection.IdleTimer(false);
}

void Admission::QueryStarted(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    ++queries_under_way_;
    ++connection.queries_under_way_;
    connection.IdleTimer(false);
    if (connection.queries_under_way_ >= per_connection_cap_ &&
        connection.state() == State::reading) {
        connection.Read(false);
        Move(connection, State::full);
    }
    if (!Room()) PauseAll();
}

void Admission::QueryFinished(AdmittedConnection* connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    --queries_under_way_;
    if (connection != nullptr && --connection->queries_under_way_ == 0 &&
        (connection->state() == State::reading || connection->state() == State::paused))
        connection->IdleTimer(true);
    ServeWaiting();
    AcceptWaiting();
    CheckDrained();
}

void Admission::PeerGone(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (connection.queries_under_way_ == 0 && connection.state() != State::held) Close(connection);
}

void Admission::Close(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    Move(connection, State::closed);
    connection.Close();
}

void Admission::Forget(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    held_bytes_ -= connection.held_back_.size();
    connection.held_back_.clear();
    Move(connection, State::closed);
    if (!std::exchange(connection.counted_, false)) return;
    --open_;
    AcceptWaiting();
    CheckDrained();
}

void Admission::Drain(std::function<void()> drained) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    draining_ = true;
    drained_ = std::move(drained);
    CheckDrained();
}

void Admission::CloseIdle() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    std::vector<AdmittedConnection*> idle;
    for (const auto* connections : {&reading_, &waiting_})
        for (AdmittedConnection* connection : *connections)
            if (connection->queries_under_way_ == 0 && connection->state() != State::held &&
                !connection->InputWaiting())
                idle.push_back(connection);
    for (AdmittedConnection* connection : idle) Close(*connection);
}

void Admission::CheckDrained() {
    if (draining_ && drained_ && open_ == 0 && queries_under_way_ == 0)
        std::exchange(drained_, nullptr)();
}

void Admission::PauseAll() {
    for (AdmittedConnection* connection : reading_) {
        connection->Read(false);
        connection->admission_state_ = State::paused;
        connection->list_ = &waiting_;
    }
    waiting_.splice(waiting_.end(), reading_);
}

// Held blocks and paused connections in the order they came to wait; a paused connection
// takes no room until it sends, so all of them read again while there is room.
void Admission::ServeWaiting() {
    while (Room() && !waiting_.empty()) {
        AdmittedConnection& connection = *waiting_.front();
        std::string block = std::move(connection.held_back_);
        connection.held_back_.clear();
        held_bytes_ -= block.size();
        Move(connection, State::reading);
        connection.Read(true);
        if (!block.empty()) connection.Intake(block.data(), block.size());
    }
}

void Admission::Move(AdmittedConnection& connection, State to) {
    if (connection.list_ != nullptr) {
        connection.list_->erase(connection.position_);
        connection.list_ = nullptr;
    }
    connection.admission_state_ = to;
    std::list<AdmittedConnection*>* into = to == State::reading                       ? &reading_
                                           : to == State::paused || to == State::held ? &waiting_
                                                                                      : nullptr;
    if (into == nullptr) return;
    connection.position_ = into->insert(into->end(), &connection);
    connection.list_ = into;
}
