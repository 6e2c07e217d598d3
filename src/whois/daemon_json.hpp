// Strict parsing of the JSON texts in the daemon's replies.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Containers may nest this deep. Nothing that reads a parsed value recurses, but a
// limit keeps hostile replies from costing more than a well-formed one could.
inline constexpr int max_json_depth = 512;

// One JSON value with only whitespace around it, no comments. Throws nlohmann's parse
// error for anything else, and std::runtime_error for nesting beyond max_json_depth. One
// pass over the text: the cost follows its length, however many values it holds.
nlohmann::json parse_daemon_json(const std::string& text);

// A names-to-owners reply parsed as parse_daemon_json parses it, but the list under the
// root object's "entries" keeps its first keep_entries elements only: the others are read
// and counted, not stored, so that a reply of millions of entries holds no more of them
// in memory than an answer can show.
struct OwnersDocument {
    nlohmann::json value;
    size_t entries_dropped = 0;
};
OwnersDocument parse_owners_json(const std::string& text, size_t keep_entries);
