// Strict, bounded parsing of the JSON texts in the daemon's replies: one pass over the text,
// and only what the reader keeps is built.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto/vns_type.hpp"

// Containers may nest this deep. Nothing that reads a parsed value recurses, but a
// limit keeps hostile replies from costing more than a well-formed one could.
inline constexpr int max_json_depth = 512;

// Reads text, one JSON value with only whitespace around it and no comments, handing its
// values to reader in text order as four calls: scalar(json&&) for a number, string,
// boolean or null; open(json::value_t) for the start of a list or object, key(std::string&)
// for each member's key (which reader may move from) and close() for its end. A scalar
// comes only when reader.wants_scalar() says it would look at one there: one it would pass
// over is never made into a value; a reader with a text(std::string&) member takes a string
// there as it is, which it may move from, without a value made around it. Throws
// nlohmann's parse error for text that is not such a value, and std::runtime_error for
// containers nested deeper than max_json_depth, at the point in the text where it is found.
template <class Reader>
void read_daemon_json(const std::string& text, Reader& reader);

// The whole value of text, as the library would parse it, under read_daemon_json's rules.
nlohmann::json parse_daemon_json(const std::string& text);

// A names-to-owners reply as far as an answer can show it: the value of the root object's
// "entries" holds its first keep_entries entries (a list's first elements, an object's
// members first in key order, or the one scalar), cut where their member lines together
// pass keep_bytes: the entry whose lines pass that bound and all after it are left out,
// since an answer bounded by it could not show them. The entries left out are
// read and counted, not built (a member key that comes twice counts twice), and so is every
// member of the root object but "entries". Inside an entry, what an answer never prints is
// not kept: "entry_index", the contents of a "type" that is not a number (kept as null) and
// of an "encrypted_value" that is a container (kept empty).
struct OwnersDocument {
    bool has_entries = false;  // the root is an object with an "entries" member
    nlohmann::json entries;
    size_t entries_dropped = 0;
    // Which bounds the entries left out crossed: keep_entries, keep_bytes.
    bool past_entry_bound = false;
    bool past_byte_bound = false;
};
OwnersDocument parse_owners_json(const std::string& text, size_t keep_entries, size_t keep_bytes);

// An entry's "type" member as a record type: vns::zorvel or vns::vesknet when it is that
// number read as a 32-bit signed integer (an integer by its low 32 bits, a fraction cut
// toward zero), else vns::unresolvable (another number, a float beyond the range, not a
// number at all).
VNSType record_type(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------

namespace daemon_json_detail {

template <class Reader, class = void>
struct takes_text : std::false_type {};
template <class Reader>
struct takes_text<Reader, std::void_t<decltype(std::declval<Reader&>().text(
                              std::declval<std::string&>()))>> : std::true_type {};

// nlohmann's SAX interface turned into the four calls of read_daemon_json, with the depth
// guard.
template <class Reader>
class GuardedEvents {
    using json = nlohmann::json;

  public:
    explicit GuardedEvents(Reader& reader) : reader_{reader} {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) {
        if constexpr (takes_text<Reader>::value) {
            if (reader_.wants_scalar()) reader_.text(value);
            return true;
        } else {
            return scalar(std::move(value));
        }
    }
    bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }
    bool start_object(size_t) { return open(json::value_t::object); }
    bool start_array(size_t) { return open(json::value_t::array); }
    bool key(std::string& key) {
        reader_.key(key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    template <typename Value>
    bool scalar(Value&& value) {
        if (reader_.wants_scalar()) reader_.scalar(json(std::forward<Value>(value)));
        return true;
    }
    bool open(json::value_t kind) {
        if (open_ >= max_json_depth)
            throw std::runtime_error{"JSON nested deeper than " + std::to_string(max_json_depth) +
                                     " levels"};
        ++open_;
        reader_.open(kind);
        return true;
    }
    bool close() {
        --open_;
        reader_.close();
        return true;
    }

    Reader& reader_;
    int open_ = 0;  // containers open around the next value
};

}  // namespace daemon_json_detail

template <class Reader>
void read_daemon_json(const std::string& text, Reader& reader) {
    daemon_json_detail::GuardedEvents<Reader> events{reader};
    nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true);
}
