#include "front_door/admission.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace {

constexpr const char* admission_rule =
    "admission: the loop thread only (the thread that made the server, which runs its loop)";

}  // namespace

Admission::Admission(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
                     std::function<uint64_t()> now)
    : cap_{std::move(cap)},
      max_connections_{max_connections},
      per_connection_cap_{per_connection_cap},
      now_{std::move(now)} {}

void Admission::Emit(Effect::Kind kind, AdmittedConnection* connection, std::string text,
                     uint64_t delay) {
    effects_.push_back(Effect{kind, connection, std::move(text), delay});
}

// One query may always be under way, so that an answer comes that looks at the cap again.
bool Admission::Room() const {
    return queries_under_way_ < std::max<size_t>(1, cap_());
}

void Admission::EffectFailed(const Effect& effect) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    using Kind = Effect::Kind;
    switch (effect.kind) {
        case Kind::accept:
            listener_waiting_ = true;  // as AcceptFailed: it waits in the listener
            break;
        case Kind::next_turn:
            turn_asked_ = false;  // asked again when a turn's bound is next reached
            break;
        case Kind::report_later:
            report_asked_ = false;  // asked again by the next shed
            break;
        case Kind::read:
        case Kind::stop_reading:
        case Kind::idle_timer:
        case Kind::no_idle_timer:
            Close(*effect.connection);
            break;
        case Kind::start_query:  // not taken: it ends here, as its intake would have ended it
            Close(*effect.connection);
            QueryFinished(effect.connection);
            break;
        case Kind::close:  // cannot fail
        case Kind::log:    // the line is lost, nothing else
            break;
        case Kind::drained:
            drained_ = false;  // told again at the next event that finds it so
            break;
    }
}

void Admission::ListenerReady() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    listener_waiting_ = true;
    AcceptWaiting();
}

void Admission::TurnBegins() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    turn_asked_ = false;
    accepts_this_turn_ = 0;
    sheds_this_turn_ = 0;
    AcceptWaiting();
}

// Always accepted, above the connection cap too (a descriptor is kept spare for it), so
// that admission sees the newcomer's address and makes room for it, but within the work
// bounds of a turn: past them the connection waits in libuv, which stops polling the
// listener until the next turn accepts it. Not accepted (no memory for its handle), it
// waits likewise, and is tried again when a connection ends.
void Admission::AcceptWaiting() {
    if (!listener_waiting_ || draining_) return;
    if (arriving_.size() >= max_arriving) return;  // asked again when one leaves
    if (!TurnHasRoom()) return AskNextTurn();
    Emit(Effect::Kind::accept);  // first: a queue that cannot grow leaves it waiting
    listener_waiting_ = false;
    ++accepts_this_turn_;
    AskNextTurn();  // the counts of this turn start again on the next
}

bool Admission::TurnHasRoom() const {
    return accepts_this_turn_ < max_accepts_per_turn &&
           (open_ < max_connections_ || sheds_this_turn_ < max_sheds_per_turn);
}

bool Admission::MayAccept() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (draining_ || arriving_.size() >= max_arriving) return false;
    const bool may = TurnHasRoom();
    if (may) ++accepts_this_turn_;
    AskNextTurn();
    return may;
}

void Admission::AcceptFailed() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    listener_waiting_ = true;  // tried again when a connection ends, or on the retry
}

// Asked once it is queued: a queue that cannot grow leaves it not asked.
void Admission::AskNextTurn() {
    if (turn_asked_) return;
    Emit(Effect::Kind::next_turn);
    turn_asked_ = true;
}

// Everything that can fail for want of memory is made here, before a count changes.
Admission::Peer& Admission::PeerOf(const ClientAddress& address) {
    if (auto found = peers_.find(address); found != peers_.end()) return found->second;
    auto [at_site, new_site] = site_of_.try_emplace(address.site(), address.site(), peers_seen_);
    Site& site = at_site->second;
    try {
        if (new_site)
            site.spare =
                sites_.extract(sites_.insert(Giver{0, 0, site.order, nullptr, &site}).first);
        auto made = peers_.try_emplace(address, address, peers_seen_, site).first;
        Peer& peer = made->second;
        try {
            peer.spare = site.givers.extract(
                site.givers.insert(Giver{0, 0, peer.order, &peer, &site}).first);
        } catch (...) {
            peers_.erase(made);
            throw;
        }
        ++peers_seen_;
        ++site.peers;
        return peer;
    } catch (...) {
        if (new_site) site_of_.erase(at_site);
        throw;
    }
}

void Admission::Arriving(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    connection.arriving_position_ = Enlist(arriving_, connection);
    connection.arriving_ = true;
    Move(connection, State::arriving);
    Emit(Effect::Kind::read, &connection);
}

// No longer among the arriving: a connection waiting in the listener may come, on the
// next turn (this runs inside a read or a close callback).
void Admission::Arrived(AdmittedConnection& connection) {
    if (!connection.arriving_) return;
    Delist(arriving_, connection.arriving_position_);
    connection.arriving_ = false;
    if (listener_waiting_) AskNextTurn();
}

void Admission::Accepted(AdmittedConnection& connection, const ClientAddress& address) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    Peer& peer = PeerOf(address);
    const bool reads = connection.state() == State::arriving;  // reading since it arrived
    Arrived(connection);
    connection.peer_ = &peer;
    ++open_;
    ++peer.connections;
    ++peer.site.connections;
    Move(connection, State::reading);
    if (!reads) Emit(Effect::Kind::read, &connection);
    Emit(Effect::Kind::idle_timer, &connection);
    if (open_ > max_connections_) MakeRoomFor(connection);
}

// Room across all addresses: the first giver in rank, of the first site in rank, gives
// its connection up (its own address too: the newest of its connections is the likelier
// to ask). The newcomer itself is the only connection a giver may hold and not give, so
// at most one address is passed over.
void Admission::MakeRoomFor(AdmittedConnection& newcomer) {
    Peer& asking = *newcomer.peer_;
    AdmittedConnection* victim = nullptr;
    for (auto site = sites_.begin(); site != sites_.end() && victim == nullptr; ++site)
        for (auto it = site->site->givers.begin(); it != site->site->givers.end() && !victim; ++it)
            victim = GivenUp(*it->peer, newcomer);
    if (victim != nullptr && TakeCredit(asking))
        ShedConnection(*victim, Shedding::evicted);
    else
        ShedConnection(newcomer, Shedding::refused);
}

// peer's longest idle connection, else its newest held one. Of the idle ones, one whose
// query has come but is not read yet is passed over, among the first few looked at, so
// that its client is not closed with its query sent.
AdmittedConnection* Admission::GivenUp(Peer& peer, const AdmittedConnection& newcomer) const {
    constexpr int looked_at = 8;  // keeps a decision O(1)
    AdmittedConnection* victim = nullptr;
    int looked = 0;
    for (auto it = peer.idle.begin(); it != peer.idle.end() && looked < looked_at; ++it, ++looked) {
        if (*it == &newcomer) continue;
        if (victim == nullptr) victim = *it;  // the longest idle, should all have input
        if (!(*it)->InputWaiting()) return *it;
    }
    if (victim == nullptr && !peer.held.empty()) victim = peer.held.back();
    return victim;
}

// Without a clock there is no credit to keep.
bool Admission::TakeCredit(Peer& peer) {
    return !Reports() || peer.credit.Take(now_());
}

// Files peer under its rank among the givers, or takes it out when it has nothing to give.
// The peer's own node moves in and out: nothing is allocated.
void Admission::Refile(Peer& peer) {
    const bool giving = !peer.idle.empty() || !peer.held.empty();
    const Giver key{peer.connections,
                    peer.idle.empty() ? UINT64_MAX : peer.idle.front()->idle_since_, peer.order,
                    &peer, &peer.site};
    Givers& givers = peer.site.givers;
    if (giving != peer.giving || (giving && (key.connections != peer.key.connections ||
                                             key.idle_since != peer.key.idle_since))) {
        if (peer.giving) peer.spare = givers.extract(peer.key);
        peer.giving = false;
        if (giving && !peer.spare.empty()) {
            peer.key = key;
            peer.spare.value() = key;
            givers.insert(std::move(peer.spare));
            peer.giving = true;
        }
    }
    Refile(peer.site);
}

// A site ranks by its connections, then by the longest idle connection of its first giver.
void Admission::Refile(Site& site) {
    const bool giving = !site.givers.empty();
    const Giver key{site.connections, giving ? site.givers.begin()->idle_since : UINT64_MAX,
                    site.order, nullptr, &site};
    if (giving == site.giving && (!giving || (key.connections == site.key.connections &&
                                              key.idle_since == site.key.idle_since)))
        return;
    if (site.giving) site.spare = sites_.extract(site.key);
    site.giving = false;
    if (!giving || site.spare.empty()) return;
    site.key = key;
    site.spare.value() = key;
    sites_.insert(std::move(site.spare));
    site.giving = true;
}

bool Admission::Block(AdmittedConnection& connection, const char* data, size_t count) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    // Blocks already held are served first, so that a block cannot pass them.
    if (Room() && turns_.empty()) {
        StartQuery(connection);
        return true;
    }
    Hold(connection, data, count);
    ServeWaiting();  // room there may be, when the cap has grown meanwhile
    return false;
}

void Admission::Hold(AdmittedConnection& connection, const char* data, size_t count) {
    Peer& peer = *connection.peer_;
    if (held_bytes_ + count > held_back_limit && !MakeHeldRoom(peer, count))
        return ShedConnection(connection, Shedding::refused);
    Move(connection, State::held);
    connection.held_back_.assign(data, count);
    held_bytes_ += count;
    Rank(by_held_bytes_, peer, peer.held_bytes, peer.held_bytes + count);
    peer.held_bytes += count;
    Emit(Effect::Kind::stop_reading, &connection);
    Emit(Effect::Kind::idle_timer, &connection);
}

// Room for count more held bytes, taken from the address holding the most while it holds
// more than asking does: its newest held blocks go first.
bool Admission::MakeHeldRoom(Peer& asking, size_t count) {
    while (held_bytes_ + count > held_back_limit && !by_held_bytes_.empty()) {
        Peer& top = *by_held_bytes_.rbegin()->second;
        if (&top == &asking || top.held_bytes <= asking.held_bytes) return false;
        ShedConnection(*top.held.back(), Shedding::evicted);
    }
    return held_bytes_ + count <= held_back_limit;
}

// The query counts as under way from the decision on: its intake follows as an effect
// (or, for a block taken at once, as Block's result).
void Admission::StartQuery(AdmittedConnection& connection) {
    Busy(connection);
    if (connection.queries_under_way_ >= per_connection_cap_ &&
        connection.state() == State::reading) {
        Emit(Effect::Kind::stop_reading, &connection);
        Move(connection, State::full);
    }
}

// Counted as under way, for the whole server and its address; no longer idle.
void Admission::Busy(AdmittedConnection& connection) {
    ++queries_under_way_;
    if (connection.peer_ != nullptr) ++connection.peer_->queries;
    if (connection.queries_under_way_++ == 0 && connection.state() == State::reading) {
        Unlist(connection);  // no longer idle
        Emit(Effect::Kind::no_idle_timer, &connection);
    }
}

void Admission::RequestBegan(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    Busy(connection);
}

void Admission::RequestEnded(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    QueryFinished(&connection);
    if (draining_ && connection.queries_under_way_ == 0) Close(connection);
}

void Admission::QueryFinished(AdmittedConnection* connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    --queries_under_way_;
    if (connection != nullptr) {
        if (connection->peer_ != nullptr) --connection->peer_->queries;
        if (--connection->queries_under_way_ == 0 && connection->state() == State::reading) {
            Move(*connection, State::reading);  // idle again
            Emit(Effect::Kind::idle_timer, connection);
        }
    }
    ServeWaiting();
    CheckDrained();
}

void Admission::PeerGone(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (connection.queries_under_way_ == 0 && connection.state() != State::held) Close(connection);
}

void Admission::Partial(AdmittedConnection& connection, size_t bytes) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    Peer* peer = connection.peer_;
    if (peer == nullptr || bytes == connection.partial_) return;
    const size_t after = peer->partial_bytes - connection.partial_ + bytes;
    Rank(by_partial_bytes_, *peer, peer->partial_bytes, after);
    peer->partial_bytes = after;
    if (connection.partial_ == 0)
        connection.partial_position_ = Enlist(peer->partial, connection);
    else if (bytes == 0)
        Delist(peer->partial, connection.partial_position_);
    connection.partial_ = bytes;
}

bool Admission::MakePartialRoom(AdmittedConnection& connection, size_t needed) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    Peer* asking = connection.peer_;
    size_t freed = 0;
    while (asking != nullptr && freed < needed && !by_partial_bytes_.empty()) {
        Peer& top = *by_partial_bytes_.rbegin()->second;
        if (&top == asking || top.partial_bytes <= asking->partial_bytes + needed - freed) break;
        AdmittedConnection& victim = *top.partial.back();
        freed += victim.partial_;
        ShedConnection(victim, Shedding::evicted);
    }
    if (freed >= needed) return true;
    if (asking != nullptr) ShedConnection(connection, Shedding::refused);
    return false;
}

void Admission::Close(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (connection.state() == State::closed) return;  // closed once, never again
    Emit(Effect::Kind::close, &connection);  // first: a queue that cannot grow leaves it open
    Partial(connection, 0);                  // its gatherer drops the bytes with the close
    Move(connection, State::closed);
}

void Admission::Forget(AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    const bool counted = connection.peer_ != nullptr;
    Release(connection);
    // A connection waiting in the listener is accepted on the next turn, not inside the
    // close callback that brought this here.
    if (counted && listener_waiting_) AskNextTurn();
    CheckDrained();
}

void Admission::Drain() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    draining_ = true;
    CheckDrained();
}

// While a stop drains: the idle connections of every address.
void Admission::CloseIdle(bool partial_too) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    std::vector<AdmittedConnection*> idle;
    for (const auto& [address, peer] : peers_)
        for (AdmittedConnection* connection : peer.idle)
            if (partial_too || !connection->InputWaiting()) idle.push_back(connection);
    for (AdmittedConnection* connection : arriving_)
        if (connection->state() == State::arriving && (partial_too || !connection->InputWaiting()))
            idle.push_back(connection);
    for (AdmittedConnection* connection : idle) Close(*connection);
}

void Admission::CheckDrained() {
    if (!draining_ || drained_ || open_ != 0 || queries_under_way_ != 0 || !arriving_.empty())
        return;
    drained_ = true;
    Emit(Effect::Kind::drained);
}

// Held blocks one at a time while there is room, one address after the other.
void Admission::ServeWaiting() {
    while (Room() && !turns_.empty()) {
        Peer& peer = *turns_.front();
        AdmittedConnection& connection = *peer.held.front();
        // Leaves the turns when it was its address's last.
        std::string block = Move(connection, State::reading);
        if (peer.has_turn) turns_.splice(turns_.end(), turns_, peer.turn);
        if (connection.ResetByPeer()) {
            Close(connection);  // nobody to answer: the daemon is not asked
            continue;
        }
        // Read again only when the query leaves it room for more (a cap of one does not).
        StartQuery(connection);
        Emit(Effect::Kind::start_query, &connection, std::move(block));
        if (connection.state() == State::reading) Emit(Effect::Kind::read, &connection);
    }
}

// Closed at once: an idle or held connection has no write under way, so its descriptor
// goes now and it no longer counts.
void Admission::ShedConnection(AdmittedConnection& connection, Shedding how) {
    Peer& peer = *connection.peer_;
    ++sheds_this_turn_;
    AskNextTurn();
    ++(how == Shedding::refused ? shed_.refused : shed_.evicted);
    Close(connection);
    Release(connection, false);
    if (Reports())
        Log(peer, how == Shedding::refused ? ShedLog::Kind::refused : ShedLog::Kind::evicted);
    ForgetPeerIfDone(peer);  // the last use of peer
}

// The connection leaves its lists and stops counting for its address.
// forget: whether the address may go now; a caller that still uses it forgets it itself.
void Admission::Release(AdmittedConnection& connection, bool forget) {
    Arrived(connection);  // its descriptor goes now
    Move(connection, State::closed);
    Partial(connection, 0);
    Peer* peer = std::exchange(connection.peer_, nullptr);
    if (peer == nullptr) return;
    --open_;
    --peer->connections;
    --peer->site.connections;
    Refile(*peer);
    // Its other queries end without it (QueryFinished with no connection).
    peer->queries -= connection.queries_under_way_;
    if (forget) ForgetPeerIfDone(*peer);
}

// Every change of state goes through here: the idle and held lists of the address, the
// held bytes and the address's turn follow the state. Returns the held block, if any.
std::string Admission::Move(AdmittedConnection& connection, State to) {
    Peer* peer = connection.peer_;
    std::string block = std::move(connection.held_back_);
    connection.held_back_.clear();
    if (connection.state() == State::held && peer != nullptr) {
        held_bytes_ -= block.size();
        Rank(by_held_bytes_, *peer, peer->held_bytes, peer->held_bytes - block.size());
        peer->held_bytes -= block.size();
    }
    Unlink(connection);  // refiled once, below, in its new state
    connection.admission_state_ = to;
    if (peer == nullptr) return block;
    std::list<AdmittedConnection*>* into = nullptr;
    if (to == State::held)
        into = &peer->held;
    else if (to == State::reading && connection.queries_under_way_ == 0)
        into = &peer->idle;
    if (into != nullptr) {
        connection.position_ = Enlist(*into, connection);
        connection.list_ = into;
        if (into == &peer->idle) connection.idle_since_ = ++idle_clock_;
    }
    if (!peer->held.empty() && !peer->has_turn) {
        peer->turn = turns_.insert(turns_.end(), peer);
        peer->has_turn = true;
    } else if (peer->held.empty() && peer->has_turn) {
        turns_.erase(peer->turn);
        peer->has_turn = false;
    }
    Refile(*peer);
    return block;
}

// A connection moves between lists a few times in its life: the node it leaves is kept
// for the next to enter a list, so that those moves allocate nothing once the load has
// been seen.
Admission::Listed::iterator Admission::Enlist(Listed& into, AdmittedConnection& connection) {
    if (spare_nodes_.empty()) return into.insert(into.end(), &connection);
    into.splice(into.end(), spare_nodes_, spare_nodes_.begin());
    const auto at = std::prev(into.end());
    *at = &connection;
    return at;
}

void Admission::Delist(Listed& from, Listed::iterator at) {
    constexpr size_t max_spare_nodes = 1024;  // what a burst leaves beyond it goes back
    if (spare_nodes_.size() >= max_spare_nodes) {
        from.erase(at);
        return;
    }
    *at = nullptr;
    spare_nodes_.splice(spare_nodes_.end(), from, at);
}

void Admission::Unlink(AdmittedConnection& connection) {
    if (connection.list_ == nullptr) return;
    Delist(*connection.list_, connection.position_);
    connection.list_ = nullptr;
}

void Admission::Unlist(AdmittedConnection& connection) {
    if (connection.list_ == nullptr) return;
    Unlink(connection);
    if (connection.peer_ != nullptr) Refile(*connection.peer_);
}

// What the shed log says now goes out now; a summary that it holds back is asked for once.
void Admission::OverRate(const AdmittedConnection& connection) {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (Reports() && connection.peer_ != nullptr) Log(*connection.peer_, ShedLog::Kind::over_rate);
}

void Admission::Log(const Peer& peer, ShedLog::Kind kind) {
    const uint64_t now = now_();
    if (auto line = log_.Shed(peer.address, kind, peer.connections, now))
        Emit(Effect::Kind::log, nullptr, std::move(*line));
    AskReport(now);
}

void Admission::AskReport(uint64_t now) {
    const uint64_t due = log_.next_due();
    if (due == 0 || report_asked_) return;
    Emit(Effect::Kind::report_later, nullptr, {}, due > now ? due - now : 0);
    report_asked_ = true;
}

void Admission::ReportDue() {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    if (!Reports()) return;
    report_asked_ = false;
    const uint64_t now = now_();
    for (std::string& line : log_.Due(now)) Emit(Effect::Kind::log, nullptr, std::move(line));
    AskReport(now);
}

// An address is kept while it has connections: its eviction credit goes with it.
void Admission::ForgetPeerIfDone(Peer& peer) {
    if (peer.connections != 0) return;
    Site& site = peer.site;
    peers_.erase(peer.address);
    if (--site.peers == 0) site_of_.erase(site.address);
}

size_t Admission::queries() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return queries_under_way_;
}

size_t Admission::connections() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return open_;
}

size_t Admission::arriving() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return arriving_.size();
}

size_t Admission::held_bytes() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return held_bytes_;
}

size_t Admission::max_connections() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return max_connections_;
}

Admission::Shed Admission::shed() const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    return shed_;
}

std::pair<size_t, size_t> Admission::of(const ClientAddress& address) const {
    QUARN_CHECK_THREAD(owner_, admission_rule);
    auto found = peers_.find(address);
    if (found == peers_.end()) return {0, 0};
    return {found->second.connections, found->second.queries};
}

// Re-files peer under its new count without allocating: the node moves.
void Admission::Rank(Ranking& ranking, Peer& peer, size_t before, size_t after) {
    if (before == 0) {
        if (after != 0) ranking.emplace(after, &peer);
        return;
    }
    auto node = ranking.extract({before, &peer});
    if (after == 0) return;
    if (node.empty()) {
        ranking.emplace(after, &peer);
        return;
    }
    node.value().first = after;
    ranking.insert(std::move(node));
}

namespace {

void carry(Admission::Effect& effect, AdmissionDriver& driver) {
    using Kind = Admission::Effect::Kind;
    AdmittedConnection* connection = effect.connection;
    switch (effect.kind) {
        case Kind::accept:
            driver.Accept();
            break;
        case Kind::next_turn:
            driver.NextTurn();
            break;
        case Kind::read:
            connection->Read(true);
            break;
        case Kind::stop_reading:
            connection->Read(false);
            break;
        case Kind::idle_timer:
            connection->IdleTimer(true);
            break;
        case Kind::no_idle_timer:
            connection->IdleTimer(false);
            break;
        case Kind::close:
            connection->Close();
            break;
        case Kind::start_query:
            connection->Intake(effect.text.data(), effect.text.size());
            break;
        case Kind::log:
            driver.Line(std::move(effect.text));
            break;
        case Kind::report_later:
            driver.ReportLater(effect.delay);
            break;
        case Kind::drained:
            driver.Drained();
            break;
    }
}

}  // namespace

void carry_out(Admission& admission, AdmissionDriver& driver) {
    QUARN_CHECK_THREAD(admission.owner_, admission_rule);
    if (admission.carrying_) return;
    admission.carrying_ = true;
    struct Done {
        bool& carrying;
        ~Done() { carrying = false; }
    } done{admission.carrying_};
    std::vector<Admission::Effect>& effects = admission.carried_;
    for (admission.TakeEffects(effects); !effects.empty(); admission.TakeEffects(effects)) {
        for (Admission::Effect& effect : effects) {
            try {
                carry(effect, driver);
            } catch (...) {
                driver.Threw();
                try {
                    admission.EffectFailed(effect);
                } catch (...) {
                    driver.Threw();  // no room for its close: the connection counts as open
                }
            }
        }
    }
}
