#include "rdap/lookup_page.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "lookup/daemon_json.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view page_title = "Name lookup";

void append_escaped(std::string& page, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                page += "&amp;";
                break;
            case '<':
                page += "&lt;";
                break;
            case '>':
                page += "&gt;";
                break;
            case '"':
                page += "&quot;";
                break;
            case '\'':
                page += "&#39;";
                break;
            default:
                page += c;
        }
    }
}

// A member's value as the WHOIS answer shows it: text as it is, anything else as JSON.
std::string shown(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member as the WHOIS answer shows it: the known record types by name.
std::string member_text(const std::string& key, const json& value) {
    if (key == "type") {
        const VNSType type = record_type(value);
        if (type == vns::zorvel) return "zorvel";
        if (type == vns::vesknet) return "vesknet";
    }
    return shown(value);
}

// The head, the heading and the form (holding name), up to where the answer goes.
std::string page_start(std::string_view name) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    if (!name.empty()) {
        append_escaped(page, name);
        page += " - ";
    }
    page += page_title;
    page += "</title>\n<link rel=\"stylesheet\" href=\"";
    page += lookup_page_stylesheet_path;
    page += "\">\n</head>\n<body>\n<main>\n<h1>";
    page += page_title;
    page +=
        "</h1>\n<form action=\"/\" method=\"get\" role=\"search\">\n"
        "<label for=\"name\">Name to look up</label>\n"
        "<div class=\"ask\"><input id=\"name\" name=\"name\" type=\"text\" required "
        "autocomplete=\"off\" autocapitalize=\"none\" spellcheck=\"false\" value=\"";
    append_escaped(page, name);
    page += "\">\n<button type=\"submit\">Look up</button></div>\n</form>\n";
    return page;
}

std::string page_end(std::string page) {
    page += "</main>\n</body>\n</html>\n";
    return page;
}

// The answer's section: its heading (the name) and what follows it.
void open_answer(std::string& page, std::string_view name) {
    page += "<section aria-labelledby=\"answer\">\n<h2 id=\"answer\">";
    append_escaped(page, name);
    page += "</h2>\n";
}

void say(std::string& page, std::string_view css_class, std::string_view words) {
    page += "<p class=\"";
    page += css_class;
    page += "\">";
    append_escaped(page, words);
    page += "</p>\n";
}

std::string try_again(unsigned seconds) {
    if (seconds == 0) return "Try again later.";
    return "Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

// One entry: what its value is, the value whole, then its members.
void append_record(std::string& page, const json& record) {
    const json& value = record.at("value");
    const std::string number = std::to_string(record.at("entry").get<size_t>() + 1);
    page += "<article class=\"record\" aria-labelledby=\"record-" + number + "\">\n";
    page += "<h3 id=\"record-" + number + "\">Record " + number + ": ";
    if (value.contains("unavailable")) {
        page += "no value</h3>\n";
        say(page, "why", value.at("unavailable").get<std::string>());
    } else {
        const bool address = value.at("type") == "vesknet";
        page += address ? "Vesknet address" : "Zorvel account id";
        page += "</h3>\n<p class=\"value\"><code>";
        append_escaped(page, value.at(address ? "address" : "zorvel_id").get<std::string>());
        page += "</code></p>\n";
    }
    page += "<dl>\n";
    for (const auto& member : record.at("members").items()) {
        page += "<dt>";
        append_escaped(page, member.key().empty() ? "(value)" : member.key());
        page += "</dt><dd>";
        append_escaped(page, member_text(member.key(), member.value()));
        page += "</dd>\n";
    }
    page += "</dl>\n</article>\n";
}

void append_records(std::string& page, const json& domain) {
    const json& records = domain.at("quarn_records");
    const size_t count = records.size();
    say(page, "outcome",
        std::to_string(count) + (count == 1 ? " record" : " records") + " for this name.");
    for (const json& record : records) append_record(page, record);
    if (const auto left_out = domain.find("quarn_records_left_out"); left_out != domain.end())
        say(page, "outcome",
            std::to_string(left_out->get<size_t>()) + " more not shown: the answer's bound.");
}

// The description an error body gives, or none.
std::string description_of(const std::string& body) {
    const json error = json::parse(body, nullptr, false);
    if (error.is_discarded() || !error.contains("description")) return {};
    return shown(error["description"].at(0));
}

}  // namespace

std::string html_escaped(std::string_view text) {
    std::string escaped;
    append_escaped(escaped, text);
    return escaped;
}

std::string percent_encoded(std::string_view text) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

std::string lookup_form_page() {
    return page_end(page_start({}));
}

std::string lookup_refusal_page(std::string_view why) {
    std::string page = page_start({});
    say(page, "outcome problem", "This name cannot be looked up: " + std::string{why} + ".");
    return page_end(std::move(page));
}

std::string lookup_page(std::string_view name, const RdapAnswer& answer) {
    std::string page = page_start(name);
    open_answer(page, name);
    switch (answer.status) {
        case 200:
            try {
                append_records(page, json::parse(answer.body));
            } catch (const std::exception&) {
                say(page, "outcome problem", "The records could not be shown.");
            }
            break;
        case 404:
            say(page, "outcome", "Not found: there are no records for this name.");
            break;
        case 429:
            say(page, "outcome problem",
                "Too many lookups from your address for now. " + try_again(answer.retry_after));
            break;
        case 503:
            say(page, "outcome problem",
                "The name service is down or not answering, so no name can be looked up "
                "right now. " +
                    try_again(answer.retry_after));
            break;
        case 502:
            say(page, "outcome problem", "The name service's answer could not be read.");
            break;
        default:
            say(page, "outcome problem", "This lookup failed: " + description_of(answer.body));
    }
    page += "<p class=\"json\"><a href=\"/domain/" + percent_encoded(name) +
            "\">This lookup as RDAP JSON</a></p>\n</section>\n";
    return page_end(std::move(page));
}

std::string_view lookup_page_stylesheet() {
    return R"(:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; font: 1rem/1.5 system-ui, sans-serif; color: #1b1b1b; background: #fff; }
main { max-width: 46rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.6rem; margin: 0.5rem 0 1rem; }
h2 { font-size: 1.3rem; margin: 1.5rem 0 0.5rem; overflow-wrap: anywhere; }
h3 { font-size: 1.05rem; margin: 0 0 0.5rem; }
label { display: block; font-weight: 600; margin-bottom: 0.25rem; }
.ask { display: flex; flex-wrap: wrap; gap: 0.5rem; }
input { flex: 1 1 14rem; min-width: 0; font: inherit; padding: 0.5rem; color: #1b1b1b;
  background: #fff; border: 2px solid #5a5a5a; border-radius: 4px; }
button { font: inherit; font-weight: 600; padding: 0.5rem 1.25rem; color: #fff;
  background: #0b4f9c; border: 2px solid #0b4f9c; border-radius: 4px; cursor: pointer; }
input:focus, button:focus, a:focus { outline: 3px solid #b35c00; outline-offset: 2px; }
.outcome { margin: 0.5rem 0 1rem; }
.problem { padding: 0.75rem; border-left: 4px solid #a4262c; background: #fdf0f0; }
.record { border: 1px solid #8a8a8a; border-radius: 6px; padding: 0.75rem; margin: 0 0 1rem; }
.value code { display: block; padding: 0.5rem; background: #f1f3f5; border-radius: 4px;
  font: 0.95rem/1.4 ui-monospace, monospace; overflow-wrap: anywhere; user-select: all; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.25rem 1rem; margin: 0; }
dt { font-weight: 600; }
dd { margin: 0; overflow-wrap: anywhere; font-family: ui-monospace, monospace; }
a { color: #0b4f9c; }
@media (max-width: 30rem) { dl { grid-template-columns: 1fr; } dd { margin-bottom: 0.5rem; } }
)";
}
