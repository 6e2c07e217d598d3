/*
 * Turns a command name and a JSON body into a status and a reply text, keeping no state between
 * calls. handle_request picks the command's function first, so an unknown command is answered
 * without parsing its body. The body is then parsed, checked and matched against the store. A
 * check at any depth reports a bad body by throwing BadRequest, which handle_request turns into a
 * 400 reply. A name the store does not hold is no error: it adds nothing to the reply.
 */
#include "quarnd/service.hpp"

#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "quarnd/encoding.hpp"

namespace quarnd {

namespace {

using nlohmann::json;

// Deeper than any valid body; keeps hostile input from building huge nested values.
constexpr int max_body_depth = 8;

// Not a json::exception, so it passes through the catch in parse_body with its own text, which
// becomes the reply body.
struct BadRequest {
    std::string what;
};

void expect(bool ok, const char* what) {
    if (!ok) throw BadRequest{what};
}

json parse_body(std::string_view body) {
    auto limit_depth = [](int depth, json::parse_event_t event, json&) {
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // The outermost object opens at depth 0, so eight nested levels pass and a ninth, at depth
        // 8, stops the parse before it is built.
        expect(!opens || depth < max_body_depth, "body is nested too deeply");
        return true;
    };
    try {
        json parsed = json::parse(body.begin(), body.end(), limit_depth);
        expect(parsed.is_object(), "body must be a JSON object");
        return parsed;
    } catch (const json::exception&) {
        // A parse error, or a number too large for a double (an out-of-range error).
        throw BadRequest{"body is not valid JSON"};
    }
}

// The result points into `object`, which must outlive it.
const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw BadRequest{std::string("missing \"") + key + "\""};
    return *it;
}

// The request's "name_hash" member, in the text encoding that `decode` reads.
NameHash name_hash_member(const json& object,
                          std::optional<std::string> (*decode)(std::string_view, size_t),
                          const char* what) {
    const json& text = member(object, "name_hash");
    expect(text.is_string(), "\"name_hash\" must be a string");
    std::optional<std::string> raw = decode(text.get_ref<const std::string&>(), name_hash_size);
    expect(raw.has_value(), what);
    NameHash hash;
    // Copies a fixed hash.size() bytes, so it relies on `decode` giving a value only when the text
    // holds that many.
    std::memcpy(hash.data(), raw->data(), hash.size());
    return hash;
}

std::string names_to_owners(const RecordStore& store, const json& body) {
    const json& entries = member(body, "entries");
    expect(entries.is_array(), "\"entries\" must be a list");

    json found = json::array();
    for (size_t index = 0; index < entries.size(); ++index) {
        const json& entry = entries[index];
        expect(entry.is_object(), "each entry must be an object");
        NameHash hash =
            name_hash_member(entry, from_base64, "\"name_hash\" must be padded base64 of 32 bytes");
        const json& types = member(entry, "types");
        expect(types.is_array(), "\"types\" must be a list");
        // Checked before the lookup, so a bad type fails the whole request even when the name is
        // unknown.
        for (const json& type : types)
            expect(type.is_number_integer(), "\"types\" must hold integers");

        const std::vector<Record>* records = store.find(hash);
        if (!records) continue;
        for (const Record& record : *records) {
            bool asked = false;
            // A flag rather than one output per match: types [0, 0] still yield a record once.
            for (const json& type : types) asked |= type.get<int64_t>() == record.type;
            if (!asked) continue;
            json out = record.shown;
            // Ties each record to its place in the request, since entries without a match leave no
            // trace in the list.
            out["entry_index"] = index;
            out["name_hash"] = entry["name_hash"];
            out["type"] = static_cast<int>(record.type);
            out["encrypted_value"] = record.encrypted_value_hex;
            found.push_back(std::move(out));
        }
    }
    // No match at all gives an empty object, not an empty "entries" list.
    return found.empty() ? "{}" : json{{"entries", std::move(found)}}.dump();
}

std::string resolve(const RecordStore& store, const json& body) {
    NameHash hash = name_hash_member(body, from_hex, "\"name_hash\" must be 64 hex digits");
    const json& type = member(body, "type");
    expect(type.is_number_integer(), "\"type\" must be an integer");

    // The first record of the type wins, and its stored reply goes out unchanged.
    if (const std::vector<Record>* records = store.find(hash))
        for (const Record& record : *records)
            if (type.get<int64_t>() == record.type) return record.resolve_reply;
    return "{}";
}

}  // namespace

ServiceReply handle_request(const RecordStore& store, std::string_view command,
                            std::string_view body) {
    using Command = std::string (*)(const RecordStore&, const json&);
    Command run = command == "rpc.vns_names_to_owners" ? names_to_owners
                  : command == "rpc.vns_resolve"       ? resolve
                                                       : nullptr;
    if (!run) return {status::unknown_command, "unknown command"};
    try {
        // The parsed body is a temporary that lives until run returns, so references taken from it
        // by member stay valid.
        return {status::ok, run(store, parse_body(body))};
    } catch (const BadRequest& bad) {
        return {status::bad_request, bad.what};
    }
}

}  // namespace quarnd
