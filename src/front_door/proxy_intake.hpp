// The step before the query on a connection from a trusted source (a load balancer): its
// PROXY header is required first, and names the client that admission, the shed log and
// the counters then see (a peer that ends without a byte is a balancer's connect check,
// closed quietly). A v2 LOCAL header (the balancer's own check), v1 UNKNOWN and a v2
// header of no IP family leave the connection the balancer's own. A malformed header, a
// peer that ends before its header, or none within header_wait closes the connection:
// refused, counted and logged as admission's refusals are. Connections from other sources
// never meet it: their bytes are their query, whatever they look like.
//
// Admission counts the connection for an address once its header has named the client,
// not before: counted for the balancer meanwhile, a burst of them would be shed as the
// balancer's. Until then it is arriving (Admission::Arriving), which bounds how many wait
// at once, so that their descriptors stay bounded.
// ProxyIntake is the server-wide part (whom to trust, the count and the log of refusals);
// HeaderWait is one connection's wait, made at accept and dropped once its header has come. Loop
// thread only: the thread that made the intake, checked in every operation but HeaderWait's
// plain accessors, which only the connection's own handlers call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "checks/thread_owner.hpp"
#include "front_door/client_address.hpp"
#include "front_door/proxy_header.hpp"
#include "front_door/trusted_sources.hpp"

namespace uvlite {
class Loop;
class Timer;
}  // namespace uvlite

class HeaderWait;

class ProxyIntake {
  public:
    // A balancer sends its header as it connects: one round trip is all it needs.
    static constexpr std::chrono::milliseconds header_wait{3000};
    // The shortest time between two log lines of refusals, ms.
    static constexpr uint64_t report_interval = 10000;

    // line: writes one log line; refused: after each refusal, with the total.
    ProxyIntake(std::shared_ptr<uvlite::Loop> loop, TrustedSources trusted,
                std::function<void(std::string line)> line,
                std::function<void(uint64_t total)> refused);
    ~ProxyIntake();
    ProxyIntake(const ProxyIntake&) = delete;
    ProxyIntake& operator=(const ProxyIntake&) = delete;

    bool Trusted(const sockaddr_storage& peer) const;
    // A wait for peer's header; timed_out runs once if none has come within header_wait.
    std::unique_ptr<HeaderWait> Wait(const sockaddr_storage& peer, std::function<void()> timed_out);
    // The connection from peer goes without a client address, for why.
    void Refuse(const ClientAddress& peer, const std::string& why);

  private:
    friend HeaderWait;

    const quarn::ThreadOwner owner_;
    const std::shared_ptr<uvlite::Loop> loop_;
    const TrustedSources trusted_;
    const std::function<void(std::string)> line_;
    const std::function<void(uint64_t)> refused_;
    uint64_t total_ = 0;
    uint64_t unreported_ = 0;  // refusals since the last line
    uint64_t next_report_ = 0;
};

class HeaderWait {
  public:
    HeaderWait(ProxyIntake& intake, const sockaddr_storage& peer, std::function<void()> timed_out);
    ~HeaderWait();
    HeaderWait(const HeaderWait&) = delete;
    HeaderWait& operator=(const HeaderWait&) = delete;

    // At accept: a header that has come whole already is taken off the socket fd, the
    // bytes after it left there for the reads; true then.
    bool TakeArrived(int fd);
    // What has come on fd (not read by anyone else), read off it up to the header's end and
    // never a byte past it, so that the bytes after it stay there for whoever reads next.
    enum class Step { wait, done, malformed, ended };
    Step TakeFrom(int fd);
    // The next bytes read: see ProxyHeader.
    ProxyHeader::Outcome read(const char* data, size_t count);
    // After done: how many bytes of the last read were the header's.
    size_t consumed() const { return header_.consumed(); }
    // After done: whom the connection is admitted as.
    ClientAddress client() const;
    // The balancer's address.
    const ClientAddress& peer() const { return peer_; }
    const char* fault() const { return header_.fault(); }
    // Whether any of the header has come.
    bool begun() const { return header_.held() != 0; }

  private:
    ProxyIntake& intake_;
    const ClientAddress peer_;
    ProxyHeader header_;
    std::shared_ptr<uvlite::Timer> timer_;
};
