// The bodies of RDAP's answers (RFC 9083): the domain object of a lookup, rendered from
// its result (the same as a WHOIS answer's), each entry's members as the daemon gave them
// and its value decrypted (or why it is not); the error bodies; the help. Pure functions
// of their input.
#pragma once

#include <string>
#include <string_view>
#include "lookup/lookup_result.hpp"

// The extension identifier of this service's own members (RFC 9083 section 2.1): listed
// in rdapConformance, and the prefix of "quarn_records".
inline constexpr std::string_view rdap_extension = "quarn";
inline constexpr std::string_view rdap_media_type = "application/rdap+json";

struct RdapAnswer {
    int status = 500;
    std::string body;
    AnswerKind kind = AnswerKind::empty;  // as the WHOIS answer for the same reply
    unsigned retry_after = 0;             // seconds, for a 503 or 429; 0: none
};

// The answer to /domain/NAME: 200 with the domain object; 404 when the name has no
// records; 503 (with a Retry-After) without the daemon's reply; 502 when the reply could
// not be read, or a record's resolve raised an error. self_url is the object's own
// address, for its "self" link.
RdapAnswer compose_domain(const LookupResult& result, const std::string& self_url);

// An error body: errorCode, title and description (RFC 9083 section 6).
std::string rdap_error_body(int status, std::string_view description);
// The reason phrase of the statuses this service answers with.
std::string_view rdap_status_title(int status);
// The body of /help: the service's notices (RFC 9083 section 7).
std::string rdap_help_body();
