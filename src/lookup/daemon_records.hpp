// The records of a lookup resolved by the daemon: one "rpc.vns_resolve" request each,
// with a callback on the library's thread, never a thread that waits.
#pragma once

#include <memory>

#include "lookup/record_source.hpp"

class MQ;

class DaemonRecords final : public RecordSource {
  public:
    // Held weakly: the lookups under way do not keep the library alive, and those that
    // outlive it have their resolves fail as its stop fails the ones it holds.
    explicit DaemonRecords(std::weak_ptr<MQ> mq);

    // A type without a value reports at once, without a request; the request waits for
    // its reply until deadline at the latest, and one past it is not sent (unanswered).
    void resolve(const std::string& name_hash_hex, const std::string& name, VNSType type,
                 std::chrono::steady_clock::time_point deadline, Done done) override;

  private:
    const std::weak_ptr<MQ> mq_;
};
