#include "status/lookup_log.hpp"

#include "console/console_line.hpp"
#include "console/journal_entry.hpp"

namespace {

constexpr const char* lookup_log_rule = "lookup log: the loop thread only, as query intake";
constexpr std::string_view line_head = "lookup name : ";

}  // namespace

std::string_view outcome_name(AnswerKind kind, bool timed_out) {
    switch (kind) {
        case AnswerKind::with_records:
            return "with_records";
        case AnswerKind::without_records:
            return "without_records";
        case AnswerKind::daemon_failed:
            return timed_out ? "daemon_timed_out" : "daemon_failed";
        case AnswerKind::failed:
            return "unreadable_reply";
        case AnswerKind::empty:
            break;
    }
    return "no_answer";
}

LookupLog::LookupLog(bool journal, AnswerTally& tally) : journal_{journal}, tally_{tally} {}

LookupLog::Pending LookupLog::Began(std::string_view name, const ClientAddress* client) const {
    QUARN_CHECK_THREAD(owner_, lookup_log_rule);
    if (!journal_) {
        write_line(stdout, Priority::debug, {line_head, name});
        return {};
    }
    return {std::string{name}, client != nullptr ? client->text() : ClientAddress{}.text()};
}

void LookupLog::Ended(const Pending& pending, std::string_view front_end,
                      std::string_view outcome, uint64_t ms) const {
    QUARN_CHECK_THREAD(owner_, lookup_log_rule);
    tally_.Count(front_end, outcome, ms);
    if (!journal_) return;
    const std::string time = std::to_string(ms);
    write_journal_entry(Priority::debug, {line_head, pending.name},
                        {{"QUARN_CLIENT", pending.client},
                         {"QUARN_FRONT_END", front_end},
                         {"QUARN_OUTCOME", outcome},
                         {"QUARN_TIME_MS", time}});
}
