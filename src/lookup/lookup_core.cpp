#include "lookup/lookup_core.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/mq.hpp"
#include "lookup/concurrent_resolution.hpp"
#include "lookup/daemon_records.hpp"
#include "lookup/owners_reading.hpp"
#include "lookup/reply_memory.hpp"
#include "quarnc/base64.hpp"
#include "quarnc/hex.hpp"

namespace {

using NameHash = std::array<unsigned char, 32>;

// {"entries":[{"name_hash":"<base64>","types":[2,0]}]}, as the JSON library would print
// it; written out directly because base64 needs no escaping, which spares the loop
// thread building a document per query. Its length is fixed: it lives on the stack until
// it is encoded into the request's frame.
class OwnersBody {
  public:
    explicit OwnersBody(const NameHash& hash) {
        char* out = std::copy(head.begin(), head.end(), bytes_.data());
        using Encoder = quarnc::base64_encoder<NameHash::const_iterator>;
        out = std::copy(Encoder{hash.begin(), hash.end()}, Encoder{hash.end(), hash.end()}, out);
        std::copy(tail.begin(), tail.end(), out);
    }
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

  private:
    static constexpr std::string_view head = R"({"entries":[{"name_hash":")";
    static constexpr std::string_view tail = R"(","types":[2,0]}]})";
    static_assert(vns::vesknet == 2 && vns::zorvel == 0, "the types in tail");

    std::array<char, head.size() + quarnc::to_base64_size(NameHash{}.size()) + tail.size()> bytes_;
};

NameHash hash_of(const std::string& name) {
    NameHash hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
                       0);
    return hash;
}

// The owners reply handler, made in the one allocation of its reply callback: reads the
// reply, lets go of it, and starts the resolves. None of it blocks, so the library's I/O
// thread runs it (a large reply goes to a worker). The
// completion travels inside; a handler freed unrun completes it with no reply.
struct OwnersReply {
    void operator()(bool success, std::vector<std::string> parts) {
        if (success && *round_trip) (*round_trip)(asked);
        LookupResult result;
        try {
            result = read_owners_reply(success, parts, std::move(name), hash_hex());
        } catch (...) {
            result.kind = AnswerKind::failed;  // not even the reading's message could be had
        }
        release_reply_memory(parts);
        ConcurrentResolution::start(std::move(result), std::move(records), deadline,
                                    std::move(done));
    }
    OwnersReply(std::string name_, const NameHash& hash, std::shared_ptr<RecordSource> records_,
                std::shared_ptr<const LookupCore::RoundTrip> round_trip_,
                std::chrono::steady_clock::time_point deadline_,
                std::unique_ptr<LookupCompletion> done_)
        : name{std::move(name_)},
          name_hash{hash},
          records{std::move(records_)},
          round_trip{std::move(round_trip_)},
          asked{std::chrono::steady_clock::now()},
          deadline{deadline_},
          done{std::move(done_)} {}
    OwnersReply(const OwnersReply&) = delete;
    ~OwnersReply() {
        if (!done) return;
        LookupResult none;
        none.name = std::move(name);
        none.name_hash_hex = hash_hex();
        none.kind = AnswerKind::daemon_failed;
        try {
            done->complete(std::move(none));
        } catch (...) {
            // It has had its one call.
        }
    }

    std::string name;
    NameHash name_hash;
    // The hash's hex, which the result carries, is written where the reply is handled,
    // not on the loop thread that asks.
    std::string hash_hex() const { return quarnc::to_hex(name_hash.begin(), name_hash.end()); }
    std::shared_ptr<RecordSource> records;
    std::shared_ptr<const LookupCore::RoundTrip> round_trip;
    const std::chrono::steady_clock::time_point asked;
    const std::chrono::steady_clock::time_point deadline;
    std::unique_ptr<LookupCompletion> done;  // until the resolution has it
};

}  // namespace

LookupCore::LookupCore(std::shared_ptr<MQ> mq, RoundTrip round_trip)
    : mq_{mq},
      records_{std::make_shared<DaemonRecords>(mq_)},
      round_trip_{std::make_shared<const RoundTrip>(std::move(round_trip))} {}

void LookupCore::look_up(std::string name, std::chrono::steady_clock::time_point deadline,
                         std::unique_ptr<LookupCompletion> done) {
    const NameHash hash = hash_of(name);
    const OwnersBody body{hash};
    mq_->request("rpc.vns_names_to_owners",
                 quarnmq::make_inline_reply_callback<OwnersReply>(
                     std::move(name), hash, records_, round_trip_, deadline, std::move(done)),
                 body.view());
}
