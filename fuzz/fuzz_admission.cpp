// Fuzzes admission with random event sequences from a few addresses, as the server would
// send them: accepts (some arriving first, named later as a balancer's are), blocks, answers, peers
// that go, idle time-outs, completed closes, partial queries and the room they ask for, loop turns,
// the clock, a stop; the effects are carried out after every event, as the server does. After every
// event: the open connections stay within the connection cap, the arriving ones and the held bytes
// within their bounds; a newcomer is refused only when no connection anywhere could have been
// closed for it (without a clock there is no eviction credit to run out of); no connection is
// closed twice, and at the end every one has been closed once and nothing is counted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "fuzz/require.hpp"
#include "front_door/admission.hpp"
#include "front_door/client_address.hpp"

namespace {

constexpr size_t connection_cap = 6;

// Five IPv4 addresses, or /64s of two IPv6 /48s.
ClientAddress address_of(uint8_t which) {
    sockaddr_storage peer{};
    if (which & 0x80) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr.s6_addr[0] = 0x20;
        in6.sin6_addr.s6_addr[5] = which & 1;       // the /48
        in6.sin6_addr.s6_addr[7] = which >> 1 & 3;  // the /64 in it
        return ClientAddress::of(peer);
    }
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0xc0000200u + which % 5);
    return ClientAddress::of(peer);
}

struct Fake final : AdmittedConnection {
    void Read(bool) override {}
    void IdleTimer(bool) override {}
    void Close() noexcept override { ++closes; }
    bool InputWaiting() const override { return input_waiting; }
    void Intake(const char*, size_t) override { ++queries_out; }
    bool ResetByPeer() const override { return reset; }

    int closes = 0;
    int queries_out = 0;  // started, not finished
    bool input_waiting = false;
    bool reset = false;
    bool forgotten = false;
};

class Run final : public AdmissionDriver {
  public:
    Run(const uint8_t* data, size_t size) : data_{data}, size_{size} {}

    void Go() {
        clocked_ = Next() & 1;
        std::function<uint64_t()> clock;
        if (clocked_) clock = [this] { return now_; };
        admission_ = std::make_unique<Admission>([this] { return cap_; }, connection_cap,
                                                 1 + Next() % 4, std::move(clock));
        while (at_ < size_) {
            Event(Next());
            carry_out(*admission_, *this);
            Check();
        }
        End();
    }

  private:
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

    Fake* Pick() {
        std::vector<Fake*> live;
        for (auto& fake : fakes_)
            if (!fake->forgotten) live.push_back(fake.get());
        return live.empty() ? nullptr : live[Next() % live.size()];
    }

    // The effects without a connection; the core is never re-entered from these.
    void Accept() override {
        fakes_.push_back(std::make_unique<Fake>());
        if (arrives_)
            admission_->Arriving(*fakes_.back());
        else
            admission_->Accepted(*fakes_.back(), connecting_);
    }
    void NextTurn() override { turn_asked_ = true; }
    void Line(std::string) override {}
    void ReportLater(uint64_t) override {}
    void Drained() override {
        require(!drained_, "drained once");
        drained_ = true;
    }
    void Threw() noexcept override { require(false, "no effect throws here"); }

    // Whether some open connection other than a newcomer could give room.
    bool AnyGiver() const {
        for (const auto& fake : fakes_)
            if (!fake->forgotten && fake->closes == 0 &&
                (fake->state() == Admission::State::held ||
                 (fake->state() == Admission::State::reading && fake->queries() == 0)))
                return true;
        return false;
    }

    void Event(uint8_t what) {
        Fake* fake = Pick();
        switch (what % 13) {
            case 0: {  // a connection waits in the listener
                const uint8_t which = Next();
                connecting_ = address_of(which);
                arrives_ = which & 0x40;
                const bool giver = AnyGiver();
                const bool at_cap = admission_->connections() >= connection_cap;
                const uint64_t refused = admission_->shed().refused;
                const size_t made = fakes_.size();
                admission_->ListenerReady();
                carry_out(*admission_, *this);
                if (!clocked_ && at_cap && giver && fakes_.size() > made)
                    require(admission_->shed().refused == refused,
                            "a newcomer refused while a connection could have gone");
                break;
            }
            case 1:  // a whole query, small or large
                if (fake != nullptr && fake->closes == 0 &&
                    fake->state() == Admission::State::reading) {
                    const std::string block(Next() & 1 ? 3 + Next() : 48 * 1024 + Next(), 'q');
                    if (admission_->Block(*fake, block.data(), block.size()))
                        fake->Intake(block.data(), block.size());
                }
                break;
            case 2:  // an answer: the connection closes, its place goes
                for (auto& each : fakes_) {
                    if (each->queries_out == 0) continue;
                    --each->queries_out;
                    if (each->forgotten) {
                        admission_->QueryFinished(nullptr);
                    } else {
                        if (each->closes == 0) admission_->Close(*each);
                        admission_->QueryFinished(each.get());
                    }
                    break;
                }
                break;
            case 3:
                if (fake != nullptr && fake->closes == 0) admission_->PeerGone(*fake);
                break;
            case 4:  // its idle time-out, which runs only while no query is under way
                if (fake != nullptr && fake->closes == 0 && fake->queries() == 0)
                    admission_->Close(*fake);
                break;
            case 5:  // a close completes
                if (fake != nullptr && fake->closes > 0) {
                    fake->forgotten = true;
                    admission_->Forget(*fake);
                }
                break;
            case 6:
                if (std::exchange(turn_asked_, false)) admission_->TurnBegins();
                break;
            case 7:
                now_ += Next() * 10;
                if (clocked_) admission_->ReportDue();
                break;
            case 8:
                if (fake != nullptr) fake->input_waiting = !fake->input_waiting;
                break;
            case 9:
                if (fake != nullptr) fake->reset = Next() & 1;
                break;
            case 11:  // a partial query grows, or asks the pool for room
                if (fake != nullptr && fake->closes == 0) {
                    if (Next() & 1)
                        admission_->Partial(*fake, Next());
                    else
                        admission_->MakePartialRoom(*fake, 1 + Next());
                }
                break;
            case 12:  // an arriving connection is named
                if (fake != nullptr && fake->state() == Admission::State::arriving)
                    admission_->Accepted(*fake, address_of(Next()));
                break;
            case 10:
                cap_ = Next() % 4;
                if (Next() % 8 == 0 && !draining_) {
                    draining_ = true;
                    admission_->Drain();
                }
                if (draining_) admission_->CloseIdle(Next() & 1);
                break;
        }
    }

    void Check() const {
        require(admission_->connections() <= connection_cap, "open within the connection cap");
        require(admission_->held_bytes() <= Admission::held_back_limit,
                "held bytes within their bound");
        require(admission_->arriving() <= Admission::max_arriving, "arriving within their bound");
        for (const auto& fake : fakes_) require(fake->closes <= 1, "closed at most once");
    }

    // The connections close, their closes complete and every answer comes.
    void End() {
        for (auto& fake : fakes_)
            if (fake->closes == 0 && !fake->forgotten) admission_->Close(*fake);
        carry_out(*admission_, *this);
        for (auto& fake : fakes_) {
            if (!fake->forgotten) {
                fake->forgotten = true;
                admission_->Forget(*fake);
            }
        }
        for (auto& fake : fakes_)
            for (; fake->queries_out > 0; --fake->queries_out) admission_->QueryFinished(nullptr);
        carry_out(*admission_, *this);
        Check();
        for (const auto& fake : fakes_) require(fake->closes == 1, "every connection closed once");
        require(admission_->connections() == 0 && admission_->queries() == 0 &&
                    admission_->held_bytes() == 0 && admission_->arriving() == 0,
                "nothing counted once all have gone");
        require(!draining_ || drained_, "a drain ends once all have gone");
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool clocked_ = false;
    size_t cap_ = 2;
    uint64_t now_ = 1000;
    bool turn_asked_ = false;
    bool draining_ = false;
    bool drained_ = false;
    ClientAddress connecting_;
    bool arrives_ = false;
    std::vector<std::unique_ptr<Fake>> fakes_;  // declared first: they outlive admission
    std::unique_ptr<Admission> admission_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run{data, size}.Go();
    return 0;
}
