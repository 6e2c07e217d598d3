/*
 * Turns a JSON list into a store of sealed records, all or nothing. The text is read whole and
 * parsed under a depth limit; each element is then checked, its value decoded to raw bytes, sealed
 * and filed under the hash of its name. Helpers that find a fault in one element throw BadRecord,
 * to which parse() adds the origin, the index and, once known, the name. The first fault ends the
 * load, so a caller gets a full store or none.
 */
#include "quarnd/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "quarnd/encoding.hpp"

namespace quarnd {

namespace {

using nlohmann::json;

constexpr size_t zorvel_id_size = 33;
constexpr size_t vesknet_address_size = 32;
constexpr std::string_view vesknet_suffix = ".vesk";

// Members the daemon writes into its replies itself; a record may not carry them.
constexpr std::string_view reserved_members[] = {"entry_index", "name_hash", "encrypted_value",
                                                 "nonce"};

// Raised while one record is read; turned into a RecordsError that names the record.
struct BadRecord {
    std::string what;
};

RecordType parse_type(const json& type) {
    bool integer = type.is_number_integer();
    // The integer test matters because nlohmann::json compares numbers across kinds: without it
    // 0.0 would equal 0 and pass.
    if (type == "zorvel" || (integer && type == 0)) return zorvel;
    if (type == "vesknet" || (integer && type == 2)) return vesknet;
    throw BadRecord{"unknown \"type\" " + type.dump() +
                    " (expected \"zorvel\", 0, \"vesknet\" or 2)"};
}

std::string parse_value(RecordType type, std::string_view text) {
    std::optional<std::string> value;
    if (type == zorvel) {
        value = from_hex(text, zorvel_id_size);
        if (!value) throw BadRecord{"\"value\" must be 66 hex digits (a 33-byte zorvel id)"};
    } else {
        // The suffix is optional: a 57-character text ending in it is cut to the 52 the decoder
        // expects. A text that is nothing but the suffix stays uncut.
        if (text.size() > vesknet_suffix.size() &&
            text.substr(text.size() - vesknet_suffix.size()) == vesknet_suffix)
            text.remove_suffix(vesknet_suffix.size());
        value = from_base32z(text, vesknet_address_size);
        if (!value)
            throw BadRecord{"\"value\" must be a 52-character z-base-32 address (32 bytes)"};
    }
    return *value;
}

const json& member(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) throw BadRecord{std::string("missing \"") + key + "\""};
    return *it;
}

const std::string& string_member(const json& record, const char* key) {
    const json& value = member(record, key);
    if (!value.is_string()) throw BadRecord{std::string("\"") + key + "\" must be a string"};
    // A reference into the parsed document, not a copy: it must not outlive that document.
    return value.get_ref<const std::string&>();
}

Record make_record(const std::string& name, const json& record) {
    RecordType type = parse_type(member(record, "type"));
    SealedValue sealed = seal_value(name, parse_value(type, string_member(record, "value")));

    // Edited as a copy because the parsed record is const. Taking out "value" keeps the plaintext
    // from being passed through with the other members.
    json shown = record;
    for (const char* own : {"name", "type", "value"}) shown.erase(own);
    for (std::string_view reserved : reserved_members)
        if (shown.contains(reserved))
            throw BadRecord{"member \"" + std::string(reserved) + "\" is reserved"};

    Record out{type, to_hex(sealed.ciphertext), std::move(shown), {}};
    // Record has no field for the nonce, so this text is where it survives; it must come from the
    // same sealing as the ciphertext beside it.
    out.resolve_reply =
        json{{"encrypted_value", out.encrypted_value_hex}, {"nonce", to_hex(sealed.nonce)}}.dump();
    return out;
}

RecordsError file_error(const std::string& path, const char* what, int error) {
    return RecordsError(path + ": " + what + ": " + std::strerror(error));
}

struct OpenFile {
    int fd;
    // Closes the descriptor on every way out of read_file(), the throws included.
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Only a regular file: a FIFO or a device would block the load, or never end it.
std::string read_file(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the file type
    // test below is reached.
    OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    int fd = file.fd;
    if (fd < 0) throw file_error(path, "cannot open the file", errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw file_error(path, "cannot read the file", errno);
    if (!S_ISREG(status.st_mode)) throw RecordsError(path + ": not a regular file");

    std::string text;
    char block[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw file_error(path, "cannot read the file", errno);
        }
        text.append(block, static_cast<size_t>(got));
    }
    if (text.empty()) throw RecordsError(path + ": the file is empty (expected a list of records)");
    return text;
}

}  // namespace

RecordStore RecordStore::load(const std::string& path) {
    return parse(read_file(path), path);
}

RecordStore RecordStore::parse(std::string_view json_text, const std::string& origin) {
    // Copying and printing a JSON value recurse once per level: a record nested without
    // bound would overflow the stack at load or at every request.
    constexpr int max_depth = 64;
    bool too_deep = false;
    // The outermost array starts at depth 0, so 64 nested containers pass and the 65th sets the
    // flag. From then on each callback returns false and the parser discards values instead of
    // storing them.
    auto limit_depth = [&](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= max_depth)
            too_deep = true;
        return !too_deep;
    };
    json document;
    try {
        document = json::parse(json_text, limit_depth);
    } catch (const json::exception& e) {  // also a number too large for a double
        throw RecordsError(origin + ": not valid JSON: " + e.what());
    }
    // Must come before the array test: once the flag is set the outermost array is discarded too,
    // and the file would be reported as not being a list.
    if (too_deep)
        throw RecordsError(origin + ": nested deeper than " + std::to_string(max_depth) +
                           " levels");
    if (!document.is_array()) throw RecordsError(origin + ": expected a list of records");

    RecordStore store;
    // The type is part of the key, so one name may have a zorvel and a vesknet record but not two
    // of either.
    std::map<std::pair<std::string, RecordType>, size_t> first_index;  // of each (name, type)
    for (size_t index = 0; index < document.size(); ++index) {
        const json& record = document[index];
        std::string at = origin + ": record " + std::to_string(index);
        try {
            if (!record.is_object()) throw BadRecord{"expected an object"};
            const std::string& name = string_member(record, "name");
            // dump() quotes and escapes the name, so a line break in it cannot split the error
            // message.
            at += " (" + json(name).dump() + ")";
            if (name.empty()) throw BadRecord{"\"name\" must not be empty"};

            Record made = make_record(name, record);
            // try_emplace leaves an existing entry alone: if records 0 and 3 clash, first->second
            // is still 0 and the message for record 3 points there.
            auto [first, fresh] = first_index.try_emplace({name, made.type}, index);
            if (!fresh)
                throw BadRecord{"same name and type as record " + std::to_string(first->second)};
            store.by_hash_[name_hash(name)].push_back(std::move(made));
            ++store.count_;
        } catch (const BadRecord& bad) {
            throw RecordsError(at + ": " + bad.what);
        }
    }
    return store;
}

// The pointer leads into this store and is good only while the store lives and is not replaced.
const std::vector<Record>* RecordStore::find(const NameHash& hash) const {
    auto it = by_hash_.find(hash);
    return it == by_hash_.end() ? nullptr : &it->second;
}

}  // namespace quarnd
