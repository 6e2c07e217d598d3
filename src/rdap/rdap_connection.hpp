// One RDAP client connection as admission sees it, counted for its client's address as a
// port-43 connection is: a libuv TCP handle that the HTTP library serves once admitted.
// From a trusted source its PROXY header is read off the descriptor first (before any TLS),
// so that the library never sees it and admission counts the client it names. Its requests
// are told to admission as they begin and end; the library reads it and bounds its waits
// itself, so admission's read and idle-timer effects leave it as it is, and no query of it
// is ever held back.
// A close of a served connection shuts the reading side of its descriptor: the library
// reads the end of the stream and closes it when what it writes has gone (closing the
// handle under the library would leave the library's own state dangling). One not served
// yet has its handle closed at once, without a byte. Loop thread only.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <memory>

#include "front_door/admission.hpp"
#include "front_door/client_address.hpp"
#include "front_door/front_door.hpp"

class HeaderWait;
typedef struct st_h2o_socket_t h2o_socket_t;

class RdapConnection final : public AdmittedConnection {
  public:
    // What hands an admitted connection to the HTTP library, and hears when it has gone
    // (its handle closed, just before it is freed).
    class Host {
      public:
        virtual void Serve(RdapConnection& connection) = 0;
        virtual void Gone(RdapConnection& connection) noexcept = 0;

      protected:
        ~Host() = default;
    };

    // Made by new, freed by itself when its handle's close completes.
    RdapConnection(uv_loop_t* loop, const FrontDoor& door, Host& host);

    RdapConnection(const RdapConnection&) = delete;
    RdapConnection& operator=(const RdapConnection&) = delete;

    uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(&handle_.tcp); }
    // After a uv_accept onto stream(): counts it for its peer, or waits for the PROXY header
    // of a trusted one, then serves it if admission keeps it. Carries admission's effects.
    void Admit();
    // The accept failed: not counted, closed.
    void Drop();
    // Closes the handle that the HTTP library lets go of (its close callback).
    static void Released(uv_handle_t* handle);
    // Whether the HTTP library serves it.
    bool served() const { return served_; }
    size_t requests = 0;             // begun on it so far
    h2o_socket_t* socket = nullptr;  // the HTTP library's, once served

    void Read(bool) override {}
    void IdleTimer(bool) override {}
    void Close() noexcept override;
    bool InputWaiting() const override;
    void Intake(const char*, size_t) override {}
    bool ResetByPeer() const override { return false; }

  private:
    ~RdapConnection();
    struct Handle {
        uv_tcp_t tcp;
        RdapConnection* owner;
    };
    void Accepted(const ClientAddress& client);
    void AwaitHeader(const sockaddr_storage& peer);
    void HeaderReadable();
    void RefuseHeader(const char* why);
    void StopHeaderWait();
    void CloseHandle();

    Handle handle_{};
    const FrontDoor door_;
    Host& host_;
    bool served_ = false;
    std::unique_ptr<HeaderWait> header_;  // while a trusted source's header is awaited
    uv_poll_t* readable_ = nullptr;       // likewise: the descriptor's readiness, freed on close
};
