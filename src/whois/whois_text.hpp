// The text of a WHOIS answer: a pure function of the lookup's result.
#pragma once

#include <cstddef>
#include <string>

#include "lookup/answer_kind.hpp"
#include "lookup/lookup_result.hpp"

struct ComposedAnswer {
    std::string text;
    AnswerKind kind = AnswerKind::empty;  // known where the text is made, never read back
};

// The whole answer: a head line and the shown members of every entry, each entry's
// decrypted value or, without one, its stored encrypted value (nothing when it has none).
// Whole entries only, at most max_answer_entries and max_answer_bytes of them, the value
// line included; a closing "; " line counts the entries left out, here and by the reading.
// An error of the standard hierarchy (an entry whose resolve raised one, a stored value
// that is no string) ends the text with its message.
ComposedAnswer whois_text(const LookupResult& result);

// How many first entries the text may show the values of: it ends inside the first whose
// stored value is no string (with its error line) and, at the latest, at the first whose
// head and member lines take it past max_answer_bytes even without the value lines.
size_t whois_entries_with_values(const LookupResult& result);
