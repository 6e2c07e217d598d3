#include "whois/daemon_json.hpp"

#include <stdexcept>

nlohmann::json parse_daemon_json(const std::string& text) {
    using event = nlohmann::json::parse_event_t;
    // depth counts the containers around the one that starts.
    return nlohmann::json::parse(text, [](int depth, event what, nlohmann::json&) {
        if (depth >= max_json_depth && (what == event::object_start || what == event::array_start))
            throw std::runtime_error{"JSON nested deeper than " + std::to_string(max_json_depth) +
                                     " levels"};
        return true;
    });
}
