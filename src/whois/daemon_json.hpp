// Strict parsing of the JSON texts in the daemon's replies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Containers may nest this deep. Nothing that reads a parsed value recurses, but a
// limit keeps hostile replies from costing more than a well-formed one could.
inline constexpr int max_json_depth = 512;

// One JSON value with only whitespace around it, no comments. Throws nlohmann's parse
// error for anything else, and std::runtime_error for nesting beyond max_json_depth. One
// pass over the text: the cost follows its length, however many values it holds.
nlohmann::json parse_daemon_json(const std::string& text);
