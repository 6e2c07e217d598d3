// A client's query gathered across reads until its line end has come, so that a name
// sent in pieces (a slow link, a client that writes the name and then CR LF) is asked for
// whole. Loop thread only: the thread that made the pool, checked in every read, end and clear.
//
// A query is whole when the bytes gathered end with LF, or, when the client ends its
// stream first, as they are. A read completes at most one query: lines that come
// together are one query, their line ends inside it. A query holds at most query_limit
// bytes, its line end included; the partial queries of all connections together hold at
// most their pool's limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "checks/thread_owner.hpp"

class QueryGatherer {
  public:
    // One read's worth: the longest name is 65,534 bytes with CR LF, 65,535 with LF.
    static constexpr size_t query_limit = 65536;

    // The bytes that partial queries hold, all the gatherers that share it together.
    class Pool {
      public:
        static constexpr size_t default_limit = 4 << 20;

        explicit Pool(size_t limit = default_limit) : limit_{limit} {}
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

        size_t held() const { return held_; }

      private:
        friend QueryGatherer;
        const quarn::ThreadOwner owner_;
        const size_t limit_;
        size_t held_ = 0;
    };

    enum class Outcome {
        whole,     // a query came whole and was handed on
        partial,   // the bytes wait for the rest of their query
        too_long,  // query_limit bytes without their line end: nothing is kept
        no_room,   // the pool is full: nothing is kept
    };
    // Takes one whole query, its line end included; the bytes live during the call only.
    using Whole = std::function<void(const char* data, size_t count)>;
    // Asked when the pool lacks needed bytes for a partial query: true when room was made
    // (other gatherers of the pool cleared), false when this one is to go.
    using Room = std::function<bool(size_t needed)>;

    explicit QueryGatherer(Pool& pool) : pool_{pool} {}
    ~QueryGatherer() { clear(); }
    QueryGatherer(const QueryGatherer&) = delete;
    QueryGatherer& operator=(const QueryGatherer&) = delete;

    Outcome read(const char* data, size_t count, const Whole& whole, const Room& room = {});
    // The client ended its stream: what it has sent of a query is that query.
    void end(const Whole& whole);
    // Drops the partial query (the connection is closing).
    void clear();

    size_t held() const { return partial_.size(); }

  private:
    void hand_on(const Whole& whole);

    Pool& pool_;
    std::string partial_;
};
