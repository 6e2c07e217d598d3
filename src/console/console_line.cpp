#include "console/console_line.hpp"

#include <string>

#include "console/console_writer.hpp"

void write_line(std::FILE* stream, std::initializer_list<std::string_view> pieces) {
    size_t length = 1;
    for (std::string_view piece : pieces) length += piece.size();
    std::string line;
    line.reserve(length);
    for (std::string_view piece : pieces) line += piece;
    line += '\n';
    ConsoleWriter& writer =
        stream == stderr ? ConsoleWriter::standard_error() : ConsoleWriter::standard_output();
    writer.write(std::move(line));
}

void flush_console() {
    ConsoleWriter::standard_output().flush(ConsoleWriter::exit_grace);
    ConsoleWriter::standard_error().flush(ConsoleWriter::exit_grace);
}
