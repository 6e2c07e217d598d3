// The lookup core: a name's lookup from the names-to-owners request to the result that
// both front ends render. The owners reply is read on the library's worker that takes it;
// the resolves of its records then go out together (ConcurrentResolution), and the last
// reply completes the lookup. No thread waits on the way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lookup/lookup_completion.hpp"
#include "lookup/record_source.hpp"

class MQ;

class LookupCore {
  public:
    // Any thread: a names-to-owners request sent at asked has had its reply now. May be
    // empty.
    using RoundTrip = std::function<void(std::chrono::steady_clock::time_point asked)>;

    LookupCore(std::shared_ptr<MQ> mq, RoundTrip round_trip);

    // Any thread (the loop thread in the server). Asks the daemon for name's records and
    // completes done with the result once every record is resolved or deadline has passed:
    // exactly once, on a library thread, or on this one when the request cannot be handed
    // over.
    void look_up(std::string name, std::chrono::steady_clock::time_point deadline,
                 std::unique_ptr<LookupCompletion> done);

    // Where the lookups' records are resolved; also for single records (WhoisServer).
    RecordSource& records() { return *records_; }

  private:
    const std::shared_ptr<MQ> mq_;
    const std::shared_ptr<RecordSource> records_;
    const std::shared_ptr<const RoundTrip> round_trip_;
};
