// Fuzzes the daemon's records loader. It refuses with RecordsError only, naming the text;
// every record it accepts can be found by its name's hash, and the resolve reply built for
// it decrypts, on the server's side, to the value the record gave.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/require.hpp"
#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"
#include "quarnd/records.hpp"
#include "lookup/resolve_reply.hpp"

namespace {

using nlohmann::json;

const std::string origin = "fuzzed records";

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The record's "value" as the file gave it, up to the letter case of hex and the
// optional ".vesk" of an address.
std::string canonical_text(quarnd::RecordType type, std::string text) {
    if (type == quarnd::zorvel) return lower(text);
    const std::string suffix = ".vesk";
    if (text.size() > suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    return text;
}

void check_record(const quarnd::RecordStore& store, const json& given) {
    const std::string& name = given.at("name").get_ref<const std::string&>();
    const std::vector<quarnd::Record>* found = store.find(quarnd::name_hash(name));
    require(found != nullptr, "an accepted record is found by its name's hash");

    const json& type = given.at("type");
    const quarnd::RecordType wanted =
        type == "zorvel" || type == 0 ? quarnd::zorvel : quarnd::vesknet;
    const quarnd::Record* record = nullptr;
    for (const quarnd::Record& candidate : *found)
        if (candidate.type == wanted) record = &candidate;
    require(record != nullptr, "an accepted record keeps its type");
    for (const char* own : {"name", "type", "value", "encrypted_value", "nonce", "entry_index"})
        require(!record->shown.contains(own), "the shown members leave out the record's own");

    const std::optional<std::string> value =
        read_resolve_reply(true, {"200", record->resolve_reply}, name, record->type);
    require(value.has_value(), "the resolve reply of a record decrypts with its name");
    const std::string text =
        record->type == quarnd::zorvel ? quarnc::to_hex(*value) : quarnc::to_base32z(*value);
    require(text == canonical_text(record->type, given.at("value")),
            "the decrypted value is the record's value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<quarnd::RecordStore> store;
    try {
        store.emplace(quarnd::RecordStore::parse(text, origin));
    } catch (const quarnd::RecordsError& refused) {
        require(std::string_view{refused.what()}.rfind(origin + ": ", 0) == 0,
                "a refusal names the text");
        return 0;
    }
    const json document = json::parse(text);
    require(store->size() == document.size(), "every record of an accepted list is kept");
    for (const json& given : document) check_record(*store, given);
    return 0;
}
