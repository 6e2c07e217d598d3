#include "whois/daemon_json.hpp"

#include <cstdint>
#include <stdexcept>

namespace {

using nlohmann::json;

// The library's own document builder, refusing a container that would open below
// max_json_depth others, and storing only the first keep elements of the list under the
// root object's "entries". Its events come in text order, so whatever the text holds
// before a container too deep fails as the library makes it fail; the elements not kept
// are read as carefully as the others.
class GuardedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = json_sax_dom_parser<json>;

  public:
    GuardedBuilder(json& root, size_t keep) : Base{root}, keep_{keep} {}

    bool null() { return !store_value() || Base::null(); }
    bool boolean(bool value) { return !store_value() || Base::boolean(value); }
    bool number_integer(number_integer_t value) {
        return !store_value() || Base::number_integer(value);
    }
    bool number_unsigned(number_unsigned_t value) {
        return !store_value() || Base::number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& text) {
        return !store_value() || Base::number_float(value, text);
    }
    bool string(string_t& value) { return !store_value() || Base::string(value); }
    bool binary(binary_t& value) { return !store_value() || Base::binary(value); }

    bool key(string_t& key) {
        if (skipping_ != 0) return true;
        if (open_ == 1) {
            entries_key_ = key == "entries";
            if (entries_key_) dropped_ = 0;  // a later "entries" replaces the earlier one
        }
        return Base::key(key);
    }

    bool start_object(size_t length) {
        return !start_container(false) || Base::start_object(length);
    }
    bool start_array(size_t length) { return !start_container(true) || Base::start_array(length); }
    bool end_object() { return !end_container() || Base::end_object(); }
    bool end_array() { return !end_container() || Base::end_array(); }

    size_t dropped() const { return dropped_; }

  private:
    // Whether the value that starts now is stored: not inside an element of the entries
    // list past the ones kept.
    bool store_value() {
        if (skipping_ != 0) return false;
        if (open_ != 2 || !in_entries_) return true;
        if (kept_ == keep_) {
            ++dropped_;
            return false;
        }
        ++kept_;
        return true;
    }

    bool start_container(bool list) {
        const bool store = store_value();
        if (open_ >= max_json_depth)
            throw std::runtime_error{"JSON nested deeper than " + std::to_string(max_json_depth) +
                                     " levels"};
        if (store && list && open_ == 1 && entries_key_) {
            in_entries_ = true;
            kept_ = 0;
        }
        ++open_;
        if (!store) ++skipping_;
        return store;
    }

    bool end_container() {
        --open_;
        if (skipping_ != 0) {
            --skipping_;
            return false;
        }
        if (open_ == 1) in_entries_ = false;
        return true;
    }

    const size_t keep_;
    int open_ = 0;              // containers open around the next value
    size_t skipping_ = 0;       // containers open inside an element not kept
    bool entries_key_ = false;  // the root object's last key was "entries"
    bool in_entries_ = false;   // inside that member's list
    size_t kept_ = 0, dropped_ = 0;
};

}  // namespace

OwnersDocument parse_owners_json(const std::string& text, size_t keep_entries) {
    OwnersDocument document;
    GuardedBuilder builder{document.value, keep_entries};
    json::sax_parse(text, &builder, json::input_format_t::json, true);
    document.entries_dropped = builder.dropped();
    return document;
}

json parse_daemon_json(const std::string& text) {
    return parse_owners_json(text, SIZE_MAX).value;
}
