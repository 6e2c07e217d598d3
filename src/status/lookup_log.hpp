// The query log: one "lookup name : NAME" line for every query. Off the journal the line
// is written as the query comes, as it always was; on the journal it goes as the query
// ends, an entry of the journal's own protocol (console/journal_entry.hpp) whose fields
// say who asked (QUARN_CLIENT, the address as admission counts it: an IPv4 address or an
// IPv6 /64, the PROXY header's when trusted), through which front end (QUARN_FRONT_END),
// what came of it (QUARN_OUTCOME) and how long it took from intake to the answer
// (QUARN_TIME_MS). Every ending, on the journal or not, is counted in the metrics'
// AnswerTally. Loop thread only, as the queries' intake and delivery.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checks/thread_owner.hpp"
#include "status/answer_tally.hpp"
#include "front_door/client_address.hpp"
#include "lookup/answer_kind.hpp"

// An answer's outcome as QUARN_OUTCOME names it (and the metrics count it); a daemon
// failure is "daemon_timed_out" when it was a time-out of a link that stayed up.
std::string_view outcome_name(AnswerKind kind, bool timed_out = false);

class LookupLog {
  public:
    // What a query's entry needs until it ends; nothing off the journal.
    struct Pending {
        std::string name;  // as logged
        std::string client;
    };

    // journal: whether entries go to the journal (journal_entries_wanted()); tally
    // outlives the log.
    LookupLog(bool journal, AnswerTally& tally);

    // A query comes from client (none when unknown), its name as logged (log_text).
    Pending Began(std::string_view name, const ClientAddress* client) const;
    // It ended after ms: outcome as QUARN_OUTCOME gives it.
    void Ended(const Pending& pending, std::string_view front_end, std::string_view outcome,
               uint64_t ms) const;

  private:
    const quarn::ThreadOwner owner_;
    const bool journal_;
    AnswerTally& tally_;
};
