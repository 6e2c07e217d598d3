// How many client connections the descriptor limit leaves room for, so that admission
// makes room among the clients before accept fails for want of descriptors. Any thread.
#pragma once

#include <cstddef>

// Descriptors the process holds whatever the load: the standard streams, libuv's (its
// epoll, wake-up and spare descriptors, the listener), libzmq's (its context's threads,
// the control sockets), the messaging library's daemon link and the console writers, with
// a margin; one of them is the spare that lets admission accept a newcomer at the cap and
// then close one.
inline constexpr size_t fixed_descriptors = 32;

// The library's own: every worker may own a control socket, and a query under way may
// keep two workers (see WhoisServer::max_queries); a few more for its I/O thread.
inline constexpr size_t library_descriptors(size_t max_queries) {
    return 2 * max_queries + 16;
}

// The connection cap under descriptor_limit (the soft RLIMIT_NOFILE after the raise at
// start-up): what the fixed and the library's descriptors leave, the library getting at
// most half of it, never above upper nor below 1.
size_t connection_cap(size_t descriptor_limit, size_t max_queries, size_t upper);
