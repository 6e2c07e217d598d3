// What the daemon's large replies leave in the allocator: handed back to the system, not
// kept in the heaps of the threads that happened to hold them.
#pragma once

#include <string>
#include <vector>

// Once, at start, before other threads: blocks of a MiB or more are mapped on their own and
// unmapped when freed. A reply's text passes through three threads (the link's, the
// engine's, a worker's); in the allocator's default mode, which moves its threshold up
// to the largest block freed, a freed text stays in the heap of the thread that freed it,
// where another thread's next text cannot use it.
void map_large_blocks_apart();

// Frees a reply's parts, which the handler owns (a large text goes before the trim, not
// after), and hands the memory back to the system when the reply was large.
void release_reply_memory(std::vector<std::string>& parts);
