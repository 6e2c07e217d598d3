// RDAP over HTTP and HTTPS (RFC 7480-7483, 9082, 9083), served by the HTTP library on the
// server's own libuv loop (HttpService): the listeners of -R, TLS with HTTP/2 by ALPN when
// given a certificate, the routing of each request (rdap_route), the lookups through the
// one daemon link (the LookUp the server gives) for RDAP's JSON and for the lookup page
// (lookup_page), the same "lookup name : " line and answer rate as port 43, and every
// answer's headers (its media type, CORS, Retry-After; the page's content policy). Its
// connections are admitted as port 43's are (RdapConnection), under the one cap.
// Loop thread only: the HTTP library's context lives on the loop, and every lookup's
// answer comes back there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/thread_owner.hpp"
#include "rdap/rdap_answer.hpp"
#include "uvlite/loop.hpp"
#include "front_door/answer_rate.hpp"
#include "front_door/front_door.hpp"
#include "status/lookup_log.hpp"

class RdapFrontEnd {
  public:
    // Requests one connection may carry; the last one's answer closes it (HTTP/1).
    static constexpr size_t max_requests_per_connection = 1000;
    // A request's header must come whole within this (ms): a slow one is closed.
    static constexpr uint64_t header_wait = 5000;
    // A request's path and its header fields, at most (bytes): the library takes far more
    // before it refuses (414, 431 past these).
    static constexpr size_t max_path = 8192;
    static constexpr size_t max_header_fields = 16384;
    // HTTP/2 streams one connection may have under way at once.
    static constexpr size_t max_streams = 16;

    // Runs on the loop thread, once, with the answer for the domain.
    using Answered = std::function<void(RdapAnswer)>;
    // Looks name up; self_url is the domain object's own address.
    using LookUp = std::function<void(std::string name, std::string self_url, Answered answered)>;

    // Its connections go through door as port 43's do. rate is none without -Q; door's
    // server, log and rate outlive the front end.
    RdapFrontEnd(std::shared_ptr<uvlite::Loop> loop, FrontDoor door, LookUp look_up,
                 const LookupLog& log, AnswerRate* rate);
    ~RdapFrontEnd();

    RdapFrontEnd(const RdapFrontEnd&) = delete;
    RdapFrontEnd& operator=(const RdapFrontEnd&) = delete;

    // HTTPS on every listener, with this certificate chain and key (PEM files). Throws
    // std::runtime_error saying why when the pair cannot be used.
    void UseTls(std::string certificate, std::string key);
    // Reads the certificate and key again (SIGHUP): new connections use the new pair,
    // open ones keep theirs. Returns why not, keeping the old pair; empty when done.
    std::string ReloadTls();
    bool tls() const;

    // Listens on host (IPv4, IPv6 in brackets or bare, or a name; empty for every address)
    // and port. Throws std::runtime_error with the reason.
    void Listen(const std::string& host, const std::string& port);
    // Serves a listening socket passed by the service manager.
    void ListenOn(int fd);
    // Connections the HTTP library serves now (admitted, not yet closed).
    size_t open() const;
    // A stop: the listeners close; each request under way is answered, then its connection
    // closes (HTTP/2 ones are told to open no new stream). Admission closes the idle ones and
    // waits for the others.
    void StopAccepting();

  private:
    // The HttpService, the TLS context, the connections, the requests waiting for their
    // lookups: kept out of this header, which the rest of the server includes.
    struct State;
    const std::unique_ptr<State> state_;
};
