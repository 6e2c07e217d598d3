// Text from outside (a client's name, a daemon's string) made safe for a log line: one
// line whatever the bytes, nothing a terminal acts upon, and a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most a log line shows of a text, in bytes written; the rest is cut.
constexpr size_t log_text_limit = 1024;

// bytes as they appear in a log line. Valid printable UTF-8 stays as it is; a backslash
// becomes "\\"; C0 controls, DEL, C1 controls and every byte that is not part of valid
// UTF-8 become "\xHH" (two lower-case hex digits). A text whose form would be longer than
// limit bytes shows as much of it as fits in limit, never half an escape or a character,
// then "... (N bytes)" with the text's full length N.
std::string log_text(std::string_view bytes, size_t limit = log_text_limit);
// The same form appended to out, whose room a caller may keep from line to line.
void append_log_text(std::string& out, std::string_view bytes, size_t limit = log_text_limit);
