#include "whois/daemon_json.hpp"

#include <stdexcept>

namespace {

using nlohmann::json;

// The library's own document builder, refusing a container that would open below
// max_json_depth others. Its events come in text order, so whatever the text holds before
// that point fails as the library makes it fail.
class DepthGuardedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool start_object(std::size_t length) {
        open_container();
        return json_sax_dom_parser::start_object(length);
    }
    bool start_array(std::size_t length) {
        open_container();
        return json_sax_dom_parser::start_array(length);
    }
    bool end_object() {
        --open_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --open_;
        return json_sax_dom_parser::end_array();
    }

  private:
    void open_container() {
        if (open_ >= max_json_depth)
            throw std::runtime_error{"JSON nested deeper than " + std::to_string(max_json_depth) +
                                     " levels"};
        ++open_;
    }

    int open_ = 0;  // containers open around the next value
};

}  // namespace

json parse_daemon_json(const std::string& text) {
    json value;
    DepthGuardedBuilder builder{value};
    json::sax_parse(text, &builder, json::input_format_t::json, true);
    return value;
}
