#include "console/console_line.hpp"

#include <string>

#include "console/console_writer.hpp"

void write_line(std::FILE* stream, Priority priority,
                std::initializer_list<std::string_view> pieces) {
    ConsoleWriter& writer =
        stream == stderr ? ConsoleWriter::standard_error() : ConsoleWriter::standard_output();
    const std::string_view prefix = writer.prefix(priority);
    size_t length = prefix.size() + 1;
    for (std::string_view piece : pieces) length += piece.size();
    std::string line;
    line.reserve(length);
    line += prefix;
    for (std::string_view piece : pieces) line += piece;
    line += '\n';
    writer.write(std::move(line));
}

void write_line(std::FILE* stream, std::initializer_list<std::string_view> pieces) {
    write_line(stream, stream == stderr ? Priority::error : Priority::info, pieces);
}

void flush_console() {
    ConsoleWriter::standard_output().flush(ConsoleWriter::exit_grace);
    ConsoleWriter::standard_error().flush(ConsoleWriter::exit_grace);
}

size_t console_lines_dropped() {
    return ConsoleWriter::standard_output().dropped_total() +
           ConsoleWriter::standard_error().dropped_total();
}
