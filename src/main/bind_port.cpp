#include "bind_port.hpp"

#include <algorithm>
#include <cctype>

bool acceptable_bind_port(const std::string& text) {
    const bool numeric = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    if (!numeric) return true;
    // Leading zeros are allowed; more than five significant digits are out of range.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 5) return false;
    const unsigned long port = std::stoul(text);
    return port >= 1 && port <= 65535;
}
