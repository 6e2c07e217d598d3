#include "lookup/daemon_json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace {

using nlohmann::json;

// Builds one value from read_daemon_json's calls, as the library's own parser builds it (a
// key that comes again replaces the member's value).
class ValueBuilder {
  public:
    json value;

    bool wants_scalar() const { return true; }
    void scalar(json&& next) { place(std::move(next)); }
    void open(json::value_t kind) { open_.push_back(place(json(kind))); }
    void key(std::string& key) { member_ = &open_.back()->get_ref<json::object_t&>()[key]; }
    void close() { open_.pop_back(); }

  private:
    json* place(json&& next) {
        if (open_.empty()) {
            value = std::move(next);
            return &value;
        }
        if (auto* list = open_.back()->get_ptr<json::array_t*>()) {
            list->push_back(std::move(next));
            return &list->back();
        }
        *member_ = std::move(next);
        return member_;
    }

    std::vector<json*> open_;
    json* member_ = nullptr;  // the member of the innermost object whose key came last
};

// Bytes that a value takes at least when an answer prints it: a string as it is, inside a
// container quoted; anything else at least one character.
size_t printed_at_least(const json& scalar, bool quoted) {
    if (!scalar.is_string()) return 1;
    return scalar.get_ref<const std::string&>().size() + (quoted ? 2 : 0);
}

// One entry of a names-to-owners reply, built while the bytes that its member lines take at
// least (a key, ": ", the value, a line end; a list's members keyed by their indexes, a
// scalar by an empty key) stay within its allowance; past it the entry is given up, and its
// events are only counted until it ends. Member values print compact: "[", "]", a comma
// between elements, an object's keys quoted with a colon.
class EntryReader {
  public:
    explicit EntryReader(size_t allowance) : allowance_{allowance} {}

    bool done() const { return done_; }
    bool given_up() const { return given_up_; }
    size_t bytes() const { return bytes_; }
    json take() { return std::move(builder_.value); }

    // Every scalar counts toward the allowance, kept or not, but those of a container
    // that is not built.
    bool wants_scalar() const { return skipping_ == 0; }
    void scalar(json&& value) {
        if (skipping_ != 0) return;
        if (open_.empty()) {  // the entry is one scalar, a member with an empty key
            count(3 + printed_at_least(value, false));
            if (!given_up_) builder_.scalar(std::move(value));
            done_ = true;
            return;
        }
        if (open_.size() == 1 ? !begin_member(value, false)
                              : !count(separator(false) + printed_at_least(value, true)))
            return;
        builder_.scalar(std::move(value));
    }

    void open(json::value_t kind) {
        if (skipping_ != 0) {
            ++skipping_;
            return;
        }
        if (open_.size() == 1) {
            json empty(kind);
            if (!begin_member(empty, true) || !count(2)) {
                ++skipping_;  // this container, not built
                return;
            }
        } else if (!open_.empty() && !count(separator(false) + 2)) {
            ++skipping_;
            return;
        }
        builder_.open(kind);
        open_.push_back({kind == json::value_t::object, false});
    }

    void key(std::string& key) {
        if (skipping_ != 0) return;
        if (open_.size() == 1) {
            member_key_ = std::move(key);
        } else if (count(separator(true) + key.size() + 3)) {
            builder_.key(key);
        }
    }

    void close() {
        if (skipping_ != 0) {
            if (--skipping_ == 0 && given_up_) done_ = true;
            return;
        }
        builder_.close();
        open_.pop_back();
        if (open_.empty()) done_ = true;
    }

  private:
    struct Open {
        bool object;
        bool has_element;
    };

    // A member of the entry begins with value (for a container, an empty one of its kind):
    // whether it is built. What an answer never prints is kept only as far as it shows: not
    // at all for "entry_index", as null for a "type" that is not a number, empty for an
    // "encrypted_value" that is a container (whose kind its error names).
    bool begin_member(json& value, bool container) {
        const bool object_entry = open_.front().object;
        if (object_entry && member_key_ == "entry_index") return false;
        if (object_entry && (member_key_ == "type" || member_key_ == "encrypted_value")) {
            builder_.key(member_key_);
            if (member_key_ == "type" && !value.is_number()) {
                builder_.scalar(json{});
                return false;
            }
            if (!container) return true;
            builder_.scalar(std::move(value));
            return false;
        }
        // A list's members print their decimal index, at least one digit.
        if (!count((object_entry ? member_key_.size() : 1) + 3 +
                   (container ? 0 : printed_at_least(value, false))))
            return false;
        if (object_entry) builder_.key(member_key_);
        return true;
    }

    // The comma before an element of a container inside a member, but the first: before a
    // list's value or an object's key (its value then needs none).
    size_t separator(bool at_key) {
        Open& innermost = open_.back();
        if (innermost.object != at_key) return 0;
        const bool first = !innermost.has_element;
        innermost.has_element = true;
        return first ? 0 : 1;
    }

    // Whether the entry is still built once it takes bytes more.
    bool count(size_t bytes) {
        if (given_up_) return false;
        bytes_ += bytes;
        if (bytes_ <= allowance_) return true;
        given_up_ = true;
        builder_ = ValueBuilder{};
        // The containers open so far are closed by events that are only counted now.
        skipping_ += open_.size();
        return false;
    }

    const size_t allowance_;
    ValueBuilder builder_;
    std::vector<Open> open_;  // the entry's containers open, the entry itself first
    std::string member_key_;
    size_t skipping_ = 0;  // containers open that are not built
    size_t bytes_ = 0;
    bool given_up_ = false, done_ = false;
};

// The names-to-owners reply's reader (parse_owners_json).
class OwnersReader {
  public:
    OwnersReader(size_t keep_entries, size_t keep_bytes)
        : keep_entries_{keep_entries}, keep_bytes_{keep_bytes} {}

    // Where scalar below does something.
    bool wants_scalar() const {
        if (skipping_ != 0) return false;
        if (entry_) return entry_->wants_scalar();
        return depth_ == 2 || (depth_ == 1 && in_entries_member_);
    }

    void scalar(json&& value) {
        if (skipping_ != 0) return;
        if (entry_) {
            entry_->scalar(std::move(value));
            if (entry_->done()) end_entry();
        } else if (depth_ == 2 || (depth_ == 1 && in_entries_member_)) {
            if (depth_ == 1) begin_entries(Kind::single);
            if (!begin_entry()) return;
            entry_->scalar(std::move(value));
            end_entry();
        }
    }

    void open(json::value_t kind) {
        if (skipping_ != 0) {
            ++skipping_;
        } else if (entry_) {
            entry_->open(kind);
        } else if (depth_ == 0) {
            // A root that is no object has no entries.
            if (kind == json::value_t::object)
                ++depth_;
            else
                skipping_ = 1;
        } else if (depth_ == 1) {
            if (!in_entries_member_) {
                skipping_ = 1;
                return;
            }
            begin_entries(kind == json::value_t::array ? Kind::list : Kind::object);
            ++depth_;
        } else if (begin_entry()) {
            entry_->open(kind);
        } else {
            skipping_ = 1;
        }
    }

    void key(std::string& key) {
        if (skipping_ != 0) return;
        if (entry_)
            entry_->key(key);
        else if (depth_ == 1)
            in_entries_member_ = key == "entries";
        else
            entry_key_ = std::move(key);
    }

    void close() {
        if (skipping_ != 0) {
            --skipping_;
        } else if (entry_) {
            entry_->close();
            if (entry_->done()) end_entry();
        } else {
            --depth_;
        }
    }

    OwnersDocument finish() {
        OwnersDocument document;
        document.has_entries = has_entries_;
        document.entries_dropped = dropped_;
        document.past_entry_bound = past_entries_;
        document.past_byte_bound = past_bytes_;
        if (kind_ == Kind::object) {
            document.entries = json::object();
            auto& members = *document.entries.get_ptr<json::object_t*>();
            for (auto& [key, kept] : by_key_) members.emplace(key, std::move(kept.value));
        } else {
            document.entries = std::move(entries_);
        }
        return document;
    }

  private:
    enum class Kind { single, list, object };
    struct Kept {
        json value;
        size_t bytes;
    };

    // A later "entries" replaces the one before.
    void begin_entries(Kind kind) {
        has_entries_ = true;
        kind_ = kind;
        entries_ = kind == Kind::list ? json::array() : json{};
        by_key_.clear();
        ceiling_.reset();
        dropped_ = 0;
        bytes_ = 0;
        list_full_ = false;
        past_entries_ = past_bytes_ = false;
    }

    // Whether the entry that begins now can be shown: then entry_ reads it.
    bool begin_entry() {
        bool keep;
        if (kind_ == Kind::list) {
            keep = !list_full_ && entries_.size() < keep_entries_;
            if (!list_full_ && !keep) past_entries_ = true;
        } else if (kind_ == Kind::object) {
            // A ceiling was set by a bound crossed before, and counted then.
            const bool below_ceiling = !ceiling_ || entry_key_ < *ceiling_;
            const bool among_first = by_key_.size() < keep_entries_ ||
                                     (!by_key_.empty() && entry_key_ <= by_key_.rbegin()->first);
            keep = below_ceiling && among_first;
            if (below_ceiling && !among_first) past_entries_ = true;
        } else {
            keep = keep_entries_ != 0;
            if (!keep) past_entries_ = true;
        }
        if (!keep) {
            ++dropped_;
            return false;
        }
        // A list's entries share the allowance in their order; an object's are ordered by
        // key only once all are in.
        entry_.emplace(kind_ == Kind::list ? keep_bytes_ - bytes_ : keep_bytes_);
        return true;
    }

    void end_entry() {
        const bool shown = !entry_->given_up();
        const size_t bytes = entry_->bytes();
        json value = entry_->take();
        entry_.reset();
        if (kind_ == Kind::list) {
            if (shown) {
                entries_.push_back(std::move(value));
                bytes_ += bytes;
            } else {
                ++dropped_;
                list_full_ = past_bytes_ = true;
            }
            return;
        }
        if (kind_ == Kind::single) {
            if (shown) {
                entries_ = std::move(value);
            } else {
                entries_ = json::array();
                ++dropped_;
                past_bytes_ = true;
            }
            return;
        }
        auto [at, added] = by_key_.try_emplace(std::move(entry_key_), Kept{json{}, 0});
        bytes_ -= at->second.bytes;
        at->second = Kept{std::move(value), shown ? bytes : 0};
        if (!shown) {
            past_bytes_ = true;
            drop_from(at);
            return;
        }
        bytes_ += bytes;
        while (by_key_.size() > keep_entries_ || bytes_ > keep_bytes_) {
            (by_key_.size() > keep_entries_ ? past_entries_ : past_bytes_) = true;
            drop_from(std::prev(by_key_.end()));
        }
    }

    // An object's entries from first on in key order go: past the ones an answer shows, or
    // from the one that passes the byte bound. No key at or past first can be shown after.
    void drop_from(std::map<std::string, Kept>::iterator first) {
        for (auto at = first; at != by_key_.end(); ++at) {
            bytes_ -= at->second.bytes;
            ++dropped_;
        }
        ceiling_ = first->first;
        by_key_.erase(first, by_key_.end());
    }

    const size_t keep_entries_, keep_bytes_;
    int depth_ = 0;  // 1 inside the root object, 2 inside its entries container
    size_t skipping_ = 0;
    bool in_entries_member_ = false;  // the root object's last key was "entries"
    std::optional<EntryReader> entry_;
    std::string entry_key_;  // of the entries object's member that comes

    bool has_entries_ = false;
    Kind kind_ = Kind::single;
    json entries_;  // a list's entries, or the single one
    std::map<std::string, Kept> by_key_;
    std::optional<std::string> ceiling_;  // the first key that cannot be shown
    size_t bytes_ = 0;                    // of the entries shown so far
    bool list_full_ = false;              // an entry passed the byte bound
    size_t dropped_ = 0;
    bool past_entries_ = false, past_bytes_ = false;  // the bounds the dropped ones crossed
};

}  // namespace

json parse_daemon_json(const std::string& text) {
    ValueBuilder builder;
    read_daemon_json(text, builder);
    return std::move(builder.value);
}

OwnersDocument parse_owners_json(const std::string& text, size_t keep_entries, size_t keep_bytes) {
    OwnersReader reader{keep_entries, keep_bytes};
    read_daemon_json(text, reader);
    return reader.finish();
}

VNSType record_type(const nlohmann::json& value) {
    if (!value.is_number()) return vns::unresolvable;
    int32_t number;
    if (value.is_number_float()) {
        const double real = value.get<double>();
        if (!(real > -2147483649.0 && real < 2147483648.0)) return vns::unresolvable;
        number = static_cast<int32_t>(real);
    } else {
        const auto bits = value.is_number_unsigned() ? value.get<uint64_t>()
                                                     : static_cast<uint64_t>(value.get<int64_t>());
        number = static_cast<int32_t>(static_cast<uint32_t>(bits));
    }
    return number == vns::zorvel || number == vns::vesknet ? number : vns::unresolvable;
}
