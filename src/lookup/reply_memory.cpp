#include "lookup/reply_memory.hpp"

#include <malloc.h>

void map_large_blocks_apart() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void release_reply_memory(std::vector<std::string>& parts) {
    // Smaller replies leave too little behind to be worth the trim's walk of the heaps.
    constexpr size_t large_reply = 256 * 1024;
    const size_t text_size = parts.size() >= 2 ? parts[1].size() : 0;
    parts = {};
    if (text_size >= large_reply) malloc_trim(0);
}
