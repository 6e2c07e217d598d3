#include "whois/console_line.hpp"

#include <string>

void write_line(std::FILE* stream, std::initializer_list<std::string_view> pieces) {
    size_t length = 1;
    for (std::string_view piece : pieces) length += piece.size();
    std::string line;
    line.reserve(length);
    for (std::string_view piece : pieces) line += piece;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}
