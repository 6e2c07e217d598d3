// Which client connections may read and which are closed to make room: the server's cap
// on queries under way, the connection cap, the bound on blocks held back, and how they
// are shared among client addresses (ClientAddress: IPv4 by address, IPv6 by /48 and
// within it by /64, for connections; by address for held and partial bytes).
//
// A decision core: events come in (arriving, accepted, a block, a query finished, a request
// begun or ended, a peer gone, a close, a closed connection forgotten, a turn, the clock's
// report, the drain) and effects go out (Effect: accept, close, read or not, start this
// query, log this...).
// It calls nothing: it reads the cap, the clock and two facts of a connection
// (InputWaiting, ResetByPeer), and its driver carries the effects out once the event's
// call has returned (carry_out), so it is never re-entered; what they bring about comes
// back as events. Every close of a connection is an effect of one Close, at most once.
// Loop thread only: the thread that made it, checked in every operation.
//
// Sharing is work-conserving: an address alone may use every place; an address gives
// room up only when another one wants it.
//   - Connections: the listener is accepted from whenever a connection waits, at most
//     max_accepts_per_turn a loop turn and, at the connection cap, at most
//     max_sheds_per_turn refusals and evictions a turn; then the listener waits for the
//     next turn (TurnBegins), so that timers, signals, answers and closes run between.
//     Above the connection cap, room is made across all addresses: the one holding the
//     most connections gives one up, ties going to the one with the longest idle
//     connection; it gives its longest idle one, else its newest held one, and an address
//     with neither is passed over for the next. The newcomer is refused only when no
//     connection anywhere may be closed, or when its address has spent its eviction
//     credit (eviction_credit, one back every eviction_refill ms): an address that
//     reconnects what was closed for room earns no new eviction at once.
//   - Queries: at the query cap a block that comes is held back and its connection stops
//     reading; as room comes, held blocks are taken round-robin by address, in arrival
//     order within one address.
//   - Held bytes: a block that does not fit under held_back_limit takes room from the
//     address holding the most held bytes, while that one holds more than its own; when
//     none does, the block's connection is refused.
// Every decision costs O(1) or O(log addresses), none work for every open connection
// (a block that takes held room closes as many smaller held ones as its size needs).
// A connection refused or evicted is closed at once without a byte: nothing is sent to the
// clients being shed. An evicted one has no query under way (it is idle, or its block is
// held); a refused block's connection has one only under a per-connection cap above 1, and
// that answer then finds it closed. Each is counted for its address and told to the shed
// log (ShedLog), which bounds its lines in total.
//
// A connection is in one of these states:
//   arriving  accepted, reading, but waiting for what names its client (a trusted
//             balancer's PROXY header): counted for no address yet, only among the
//             max_arriving that may wait at once
//   reading   reading; its idle timer runs while no query of its own is under way
//   full      its own cap of queries reached: not reading
//   held      a block came in at the cap and waits in a bounded copy: not reading; its
//             idle timer restarted, so a held block waits at most the idle time-out
//   closed    its close is under way
//
// Transitions:
//   arriving                   -> arriving (it reads; its own timer bounds the wait)
//   arriving, accepted         -> reading, then room made above the connection cap
//   accepted                   -> reading, then room made above the connection cap
//   reading, a query starts    -> reading, or full at its own cap
//   reading, a block at cap    -> held (room made for it), or closed when refused
//   room again                 -> held blocks taken round-robin by address; a held
//                                 connection whose peer reset it meanwhile is closed
//                                 without its block being taken
//   peer gone, no query        -> closed
//
// Arriving connections are bounded so that their descriptors are (they wait within the
// spare ones connection_cap leaves): at max_arriving the listener is not accepted from,
// whoever waits in it, until one of them is accepted or gone. Each counts once against
// the accepts of its turn, when it comes from the listener; its later acceptance does not.
//
// Draining (a stop): the listener is not accepted from again; the connections are served
// as before, each closed after its answer; CloseIdle closes those with nothing under way
// (and no bytes waiting, at first), arriving ones included: a drain ends only once no
// connection arrives either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checks/thread_owner.hpp"
#include "front_door/client_address.hpp"
#include "front_door/shed_log.hpp"
#include "front_door/token_bucket.hpp"

class AdmittedConnection;
class AdmissionDriver;

class Admission {
  public:
    enum class State { arriving, reading, full, held, closed };

    // Copies of blocks that came in at the cap, all connections together.
    static constexpr size_t held_back_limit = 256 * 1024;
    // The shortest time between two log lines about one address, ms.
    static constexpr uint64_t report_interval = ShedLog::report_interval;
    // Work of one loop turn at most: accepts, and refusals or evictions at the cap.
    static constexpr size_t max_accepts_per_turn = 64;
    static constexpr size_t max_sheds_per_turn = 16;
    // Connections accepted and waiting to be named (Arriving), at most, at once.
    static constexpr size_t max_arriving = 16;
    // Evictions one address's newcomers may cause at once, and how soon one comes back.
    static constexpr uint64_t eviction_credit = 16;
    static constexpr uint64_t eviction_refill = 50;  // ms

    struct Shed {
        uint64_t refused = 0;  // a newcomer or its block closed at once for want of room
        uint64_t evicted = 0;  // an idle or held connection closed to make room for another
    };

    // What a decision leaves to be done, in order. The core only decides: its driver (the
    // server) takes the effects out once the event's call has returned and carries them
    // out (carry_out), each connection's through AdmittedConnection, the rest through
    // AdmissionDriver; what they bring about comes back as new events.
    struct Effect {
        enum class Kind : uint8_t {
            accept,         // accept one connection from the listener (Accepted or AcceptFailed)
            next_turn,      // call TurnBegins on the loop's next turn
            read,           // connection: reading on
            stop_reading,   // connection: reading off
            idle_timer,     // connection: its idle timer (re)started
            no_idle_timer,  // connection: its idle timer stopped
            close,          // connection: closed, without a byte more
            start_query,    // connection: text is its query, counted as under way already
            log,            // text is a log line
            report_later,   // call ReportDue in delay ms
            drained,        // the drain is over: every connection gone, no query under way
        };
        Kind kind;
        AdmittedConnection* connection = nullptr;
        std::string text;
        uint64_t delay = 0;
    };

    struct Peer;
    struct Site;
    // An address, or a site of addresses, that may give a connection up, ranked: the most
    // connections first, then the longest idle connection, then the one seen first.
    struct Giver {
        size_t connections;
        uint64_t idle_since;  // of its longest idle connection; UINT64_MAX for none
        uint64_t order;       // when it was first seen
        Peer* peer;           // the address, in its site's ranking
        Site* site;           // the site, in the ranking of sites
        bool operator<(const Giver& other) const {
            if (connections != other.connections) return connections > other.connections;
            if (idle_since != other.idle_since) return idle_since < other.idle_since;
            return order < other.order;
        }
    };
    using Givers = std::set<Giver>;

    // The addresses of one site (ClientAddress::site): room is taken from the site holding
    // the most connections first, then from its address holding the most.
    struct Site {
        Site(const ClientAddress& address_, uint64_t order_) : address{address_}, order{order_} {}
        const ClientAddress address;
        const uint64_t order;
        size_t connections = 0;
        size_t peers = 0;
        Givers givers;        // its addresses that may give
        bool giving = false;  // in sites_, at key
        Giver key{};
        Givers::node_type spare;
    };

    // One address's share: its connections and the lists admission picks from.
    struct Peer {
        Peer(const ClientAddress& address_, uint64_t order_, Site& site_)
            : address{address_}, order{order_}, site{site_} {}
        const ClientAddress address;
        const uint64_t order;
        Site& site;
        size_t connections = 0;
        size_t queries = 0;
        size_t held_bytes = 0;
        size_t partial_bytes = 0;
        std::list<AdmittedConnection*> partial;  // with a partial query, in arrival order
        std::list<AdmittedConnection*> idle;     // reading, nothing under way: longest idle first
        std::list<AdmittedConnection*> held;     // in arrival order
        bool has_turn = false;                   // in turns_, at turn
        std::list<Peer*>::iterator turn;
        TokenBucket<eviction_credit, eviction_refill> credit;  // evictions its newcomers cause
        bool giving = false;                                   // in its site's givers, at key
        Giver key{};
        Givers::node_type spare;  // its node while out of the ranking: ranking allocates nothing
    };

    // cap: how many queries may be under way now (read at every decision, as it may
    // change); now: a monotonic clock in ms, without which there is no shed log and no
    // eviction credit.
    Admission(std::function<size_t()> cap, size_t max_connections, size_t per_connection_cap,
              std::function<uint64_t()> now = {});

    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // One of its effects could not be carried out (it threw): what it would have armed
    // is not armed, and a connection it was for is closed, since admission can no longer
    // vouch for its reading or its idle wait; a query whose intake threw has not been
    // taken, and ends. carry_out tells it.
    void EffectFailed(const Effect& effect);
    // The listener has a connection waiting: accepted now, or on a later turn.
    void ListenerReady();
    // Another listener (RDAP's), which accepts by itself, has a connection waiting: true
    // when it may be accepted now (it counts among this turn's accepts), false when it
    // waits, within the same bounds of a turn as the listener's: the caller asks again on
    // a later turn.
    [[nodiscard]] bool MayAccept();
    // An accept asked for could not be made (no memory for its state): the connection
    // waits in the listener.
    void AcceptFailed();
    // A new loop turn: the work bounds of a turn start again.
    void TurnBegins();
    // A connection from the listener whose client is named later (then Accepted, which
    // may throw as at once): it reads meanwhile, and is closed through Close as any.
    void Arriving(AdmittedConnection& connection);
    void Accepted(AdmittedConnection& connection, const ClientAddress& address);
    // A block read from connection: true when it is to be taken as a query now (it counts
    // as under way from here), false when it was held back at the cap or refused.
    [[nodiscard]] bool Block(AdmittedConnection& connection, const char* data, size_t count);
    // connection is null when its state is gone already (an earlier answer closed it).
    void QueryFinished(AdmittedConnection* connection);
    // A connection that keeps reading and may carry several requests at once (HTTP): a
    // request counts as under way from RequestBegan to RequestEnded, as a query does, and
    // its connection is idle (may be evicted, closed by CloseIdle) only while none is.
    // It is never held back nor stops reading: its protocol bounds its own requests.
    // Draining, it is closed once its last request has ended.
    void RequestBegan(AdmittedConnection& connection);
    void RequestEnded(AdmittedConnection& connection);
    // The peer ended its stream or the connection failed.
    void PeerGone(AdmittedConnection& connection);
    // The bytes of a partial query the connection holds now (0 once whole or dropped).
    void Partial(AdmittedConnection& connection, size_t bytes);
    // The pool of partial queries lacks needed bytes for connection's: room is taken from
    // the address holding the most partial bytes while it holds more than connection's
    // would, its newest partial queries first (evicted). false when that is not enough:
    // connection is then refused (closed).
    bool MakePartialRoom(AdmittedConnection& connection, size_t needed);
    void Close(AdmittedConnection& connection);
    // The connection's state is going away, its descriptor with it.
    void Forget(AdmittedConnection& connection);
    // A query of connection was refused for its address's answer rate: told in the shed
    // log's lines, as connections shed for room are.
    void OverRate(const AdmittedConnection& connection);
    // Writes the log lines whose interval has passed.
    void ReportDue();
    // Begins draining; the effect drained comes once, when no query is under way and every
    // connection has gone (at once when that is so already).
    void Drain();
    // Closes every connection that has no query under way or held, and unless partial_too,
    // none on its way in either.
    void CloseIdle(bool partial_too);

    size_t queries() const;
    size_t connections() const;
    size_t arriving() const;
    size_t held_bytes() const;
    size_t max_connections() const;
    // Connections shed since the start, whole server.
    Shed shed() const;
    // Connections open and queries under way of one address.
    std::pair<size_t, size_t> of(const ClientAddress& address) const;

    // Every effect decided so far, in order, into into (whose old content goes); the queue
    // is empty afterwards and keeps into's room, so that steady work allocates nothing.
    // Only carry_out calls it, and checks the thread for it.
    void TakeEffects(std::vector<Effect>& into) {
        into.clear();
        into.swap(effects_);
    }

  private:
    using Ranking = std::set<std::pair<size_t, Peer*>>;
    enum class Shedding { refused, evicted };

    bool Room() const;
    void AcceptWaiting();
    bool TurnHasRoom() const;
    void AskNextTurn();
    Peer& PeerOf(const ClientAddress& address);
    void MakeRoomFor(AdmittedConnection& newcomer);
    AdmittedConnection* GivenUp(Peer& peer, const AdmittedConnection& newcomer) const;
    bool TakeCredit(Peer& peer);
    void Refile(Peer& peer);
    void Refile(Site& site);
    bool Reports() const { return now_ != nullptr; }
    void Emit(Effect::Kind kind, AdmittedConnection* connection = nullptr, std::string text = {},
              uint64_t delay = 0);
    void StartQuery(AdmittedConnection& connection);
    void Busy(AdmittedConnection& connection);
    bool MakeHeldRoom(Peer& asking, size_t count);
    void Hold(AdmittedConnection& connection, const char* data, size_t count);
    void ServeWaiting();
    void ShedConnection(AdmittedConnection& connection, Shedding how);
    void Release(AdmittedConnection& connection, bool forget = true);
    std::string Move(AdmittedConnection& connection, State to);
    void Unlink(AdmittedConnection& connection);  // out of its list, the ranking as it was
    void Unlist(AdmittedConnection& connection);  // out of its list, the ranking refiled
    using Listed = std::list<AdmittedConnection*>;
    Listed::iterator Enlist(Listed& into, AdmittedConnection& connection);
    void Delist(Listed& from, Listed::iterator at);
    void Log(const Peer& peer, ShedLog::Kind kind);
    void AskReport(uint64_t now);
    void ForgetPeerIfDone(Peer& peer);
    void Arrived(AdmittedConnection& connection);
    static void Rank(Ranking& ranking, Peer& peer, size_t before, size_t after);
    void CheckDrained();

    const quarn::ThreadOwner owner_;  // the thread that made it: the server's loop thread
    const std::function<size_t()> cap_;
    const size_t max_connections_;
    const size_t per_connection_cap_;
    const std::function<uint64_t()> now_;

    size_t queries_under_way_ = 0;
    size_t open_ = 0;
    size_t held_bytes_ = 0;
    bool listener_waiting_ = false;
    bool draining_ = false;
    size_t accepts_this_turn_ = 0;
    size_t sheds_this_turn_ = 0;
    bool turn_asked_ = false;  // next_turn called, TurnBegins not yet
    uint64_t peers_seen_ = 0;
    uint64_t idle_clock_ = 0;  // orders the connections by when they became idle
    bool drained_ = false;
    std::vector<Effect> effects_;  // decided, not yet taken
    bool carrying_ = false;        // inside carry_out
    std::vector<Effect> carried_;  // the batch carry_out works through
    friend void carry_out(Admission& admission, AdmissionDriver& driver);
    Shed shed_;
    std::unordered_map<ClientAddress, Peer, ClientAddressHash> peers_;
    Givers sites_;  // every site with an address that may give
    std::unordered_map<ClientAddress, Site, ClientAddressHash> site_of_;
    Ranking by_held_bytes_;     // every address with blocks held
    Ranking by_partial_bytes_;  // every address with partial queries
    std::list<Peer*> turns_;    // addresses with held blocks, the next to be served first
    std::list<AdmittedConnection*> arriving_;  // from Arriving until accepted or forgotten
    // Nodes that left a connection list, kept for the next to enter one (up to a bound).
    std::list<AdmittedConnection*> spare_nodes_;
    ShedLog log_;
    bool report_asked_ = false;  // later called, ReportDue not yet
};

// A connection as admission sees it: two facts it reads, what its effects do to it (only
// carry_out calls those), and its admission state.
class AdmittedConnection {
  public:
    // Whether bytes have come that were not read yet (a query on its way in).
    virtual bool InputWaiting() const = 0;
    // Whether the peer has reset the connection (seen without reading from it).
    virtual bool ResetByPeer() const = 0;

    virtual void Read(bool on) = 0;
    virtual void IdleTimer(bool on) = 0;
    // Cannot fail: from admission's Close on, the connection counts as closed, so its
    // socket must be.
    virtual void Close() noexcept = 0;
    // Takes a query that admission counts as under way, and ends it (QueryFinished) once;
    // one that throws has not taken it.
    virtual void Intake(const char* data, size_t count) = 0;

    Admission::State state() const { return admission_state_; }
    size_t queries() const { return queries_under_way_; }
    // The client it counts for; none while it arrives or once closed.
    const ClientAddress* address() const { return peer_ != nullptr ? &peer_->address : nullptr; }

  protected:
    AdmittedConnection() = default;
    ~AdmittedConnection() = default;

  private:
    friend Admission;
    Admission::State admission_state_ = Admission::State::closed;
    Admission::Peer* peer_ = nullptr;  // while it counts among the open connections
    size_t queries_under_way_ = 0;
    uint64_t idle_since_ = 0;  // while in its address's idle list
    size_t partial_ = 0;       // bytes of its partial query, while in its address's list
    std::list<AdmittedConnection*>::iterator partial_position_;
    std::string held_back_;
    std::list<AdmittedConnection*>* list_ = nullptr;  // its address's idle or held list
    std::list<AdmittedConnection*>::iterator position_;
    bool arriving_ = false;  // in admission's arriving list, at arriving_position_
    std::list<AdmittedConnection*>::iterator arriving_position_;
};

// What the effects without a connection do, for carry_out.
class AdmissionDriver {
  public:
    // Accepts one connection: Accepted, or AcceptFailed when it could not.
    virtual void Accept() = 0;
    virtual void NextTurn() = 0;
    virtual void Line(std::string line) = 0;
    virtual void ReportLater(uint64_t delay) = 0;
    virtual void Drained() = 0;
    // Inside the catch block of an effect that threw (the exception is the current one):
    // reports it. carry_out then tells admission and goes on with the rest of the batch.
    virtual void Threw() noexcept = 0;

  protected:
    ~AdmissionDriver() = default;
};

// The one place effects are carried out: takes them out of admission and applies each in
// order, until an effect's own events leave none; a call from inside an effect returns at
// once (the outer one goes on with what that call's event decided). An effect that throws
// is reported (AdmissionDriver::Threw) and told to admission (Admission::EffectFailed);
// the others of its batch are carried out all the same.
void carry_out(Admission& admission, AdmissionDriver& driver);
