// Console output in whole lines: the loop thread and the messaging library's threads
// write to the same streams, so each line goes out in one write and is flushed at once.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string_view>

// Writes the pieces, then a line end, to stream in one write, and flushes it.
void write_line(std::FILE* stream, std::initializer_list<std::string_view> pieces);
