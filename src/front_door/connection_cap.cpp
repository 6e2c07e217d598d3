/*
 * Works out the client cap: limit 1024 and 100 queries leave 992, less 216 for the library: 776,
 * if upper allows.
 */
#include "front_door/connection_cap.hpp"

#include <algorithm>

size_t connection_cap(size_t descriptor_limit, size_t max_queries, size_t upper) {
    if (descriptor_limit <= fixed_descriptors) return 1;
    const size_t left = descriptor_limit - fixed_descriptors;
    const size_t cap = left - std::min(library_descriptors(max_queries), left / 2);
    return std::clamp<size_t>(cap, 1, upper);
}
