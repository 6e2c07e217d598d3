// Compact JSON text without recursion: the answer is composed on the messaging library's
// threads, whose stacks are too small for the JSON library's recursive printer on deeply
// nested values.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Appends what value.dump() gives (no spaces, members in key order, non-ASCII as is),
// walking containers with a heap-allocated stack.
void append_compact_json(std::string& out, const nlohmann::json& value);
