/*
 * Turns one record lookup into a daemon request, and the reply into a call of done. resolve
 * answers on the spot when the type has no value or the MQ is gone; otherwise done moves into the
 * reply callback, whose call operator or destructor reports later.
 */
#include "lookup/daemon_records.hpp"

#include <utility>
#include <vector>

#include "daemon/mq.hpp"
#include "lookup/reply_memory.hpp"
#include "lookup/resolve_reply.hpp"

namespace {

// The resolve reply handler: owns the report and what decryption needs. A handler that
// the library frees without running it reports the record unanswered. It reads, decrypts
// and reports, never blocking, so the library's I/O thread runs it.
class ResolveReply {
  public:
    ResolveReply(RecordSource::Done done, std::string name, VNSType type)
        : done_{std::move(done)}, name_{std::move(name)}, type_{type} {}
    // A plain move might leave the source callable; the exchange nulls it, so the moved-from
    // handler's destructor reports nothing.
    ResolveReply(ResolveReply&& other) noexcept
        : done_{std::exchange(other.done_, nullptr)},
          name_{std::move(other.name_)},
          type_{other.type_} {}
    ResolveReply& operator=(ResolveReply&&) = delete;
    ~ResolveReply() {
        if (done_) done_(ValueState::unanswered, {});
    }

    void operator()(bool success, std::vector<std::string> parts) {
        // Taking done_ out first leaves the destructor nothing to report a second time.
        const RecordSource::Done done = std::exchange(done_, nullptr);
        // Computed before the parts are released. With no value read, a successful reply of one
        // part counts as unanswered, one of two parts as undecryptable.
        const bool answered = success && parts.size() >= 2;
        std::optional<std::string> value = read_resolve_reply(success, parts, name_, type_);
        release_reply_memory(parts);
        if (value)
            done(ValueState::decrypted, std::move(*value));
        else
            done(answered ? ValueState::undecryptable : ValueState::unanswered, {});
    }

  private:
    RecordSource::Done done_;
    std::string name_;
    VNSType type_;
};

}  // namespace

DaemonRecords::DaemonRecords(std::weak_ptr<MQ> mq) : mq_{std::move(mq)} {}

void DaemonRecords::resolve(const std::string& name_hash_hex, const std::string& name, VNSType type,
                            std::chrono::steady_clock::time_point deadline, Done done) {
    if (type != vns::zorvel && type != vns::vesknet) {
        done(ValueState::type_without_value, {});
        return;
    }
    // The locked pointer keeps the MQ alive until request returns.
    const std::shared_ptr<MQ> mq = mq_.lock();
    if (!mq) {
        done(ValueState::unanswered, {});
        return;
    }
    const std::string body = resolve_request_body(name_hash_hex, type);
    mq->request(deadline, "rpc.vns_resolve",
                quarnmq::make_inline_reply_callback<ResolveReply>(std::move(done), name, type),
                body);
}
