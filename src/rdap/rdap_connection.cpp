#include "rdap/rdap_connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "front_door/proxy_intake.hpp"

RdapConnection::RdapConnection(uv_loop_t* loop, const FrontDoor& door, Host& host)
    : door_{door}, host_{host} {
    handle_.owner = this;
    uv_tcp_init(loop, &handle_.tcp);
}

RdapConnection::~RdapConnection() = default;

void RdapConnection::Released(uv_handle_t* handle) {
    RdapConnection* connection = reinterpret_cast<Handle*>(handle)->owner;
    connection->header_.reset();
    connection->door_.admission.Forget(*connection);
    connection->door_.carry();
    connection->host_.Gone(*connection);
    delete connection;
}

void RdapConnection::Drop() {
    CloseHandle();
}

void RdapConnection::CloseHandle() {
    StopHeaderWait();
    auto* handle = reinterpret_cast<uv_handle_t*>(&handle_.tcp);
    if (!uv_is_closing(handle)) uv_close(handle, Released);
}

void RdapConnection::Admit() {
    sockaddr_storage peer{};
    int length = sizeof peer;
    ClientAddress address;  // unknown when the peer has gone already
    const bool known =
        uv_tcp_getpeername(&handle_.tcp, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (known) address = ClientAddress::of(peer);
    try {
        if (known && door_.proxy != nullptr && door_.proxy->Trusted(peer))
            AwaitHeader(peer);
        else
            Accepted(address);
    } catch (const std::exception&) {
        CloseHandle();  // no room for its state: not served, not counted
    }
}

void RdapConnection::Accepted(const ClientAddress& client) {
    door_.admission.Accepted(*this, client);
    door_.carry();
    if (state() == Admission::State::closed) return;  // refused at the cap
    served_ = true;
    host_.Serve(*this);
}

// Arriving (counted for no address) while its header is read off the descriptor as it
// comes, watched for readiness until then; the handle itself never reads meanwhile.
void RdapConnection::AwaitHeader(const sockaddr_storage& peer) {
    header_ = door_.proxy->Wait(peer, [this] {
        if (state() != Admission::State::arriving) return;  // closed meanwhile
        RefuseHeader("no PROXY header in time");
    });
    int fd = -1;
    uv_fileno(reinterpret_cast<uv_handle_t*>(&handle_.tcp), &fd);
    readable_ = new uv_poll_t;
    if (uv_poll_init(handle_.tcp.loop, readable_, fd) != 0) {
        delete std::exchange(readable_, nullptr);
        throw std::runtime_error{"cannot watch the descriptor for its PROXY header"};
    }
    readable_->data = this;
    door_.admission.Arriving(*this);
    door_.carry();
    uv_poll_start(readable_, UV_READABLE, [](uv_poll_t* poll, int, int) {
        static_cast<RdapConnection*>(poll->data)->HeaderReadable();
    });
    HeaderReadable();
}

void RdapConnection::HeaderReadable() {
    if (!header_ || state() != Admission::State::arriving) return;
    int fd = -1;
    uv_fileno(reinterpret_cast<uv_handle_t*>(&handle_.tcp), &fd);
    switch (header_->TakeFrom(fd)) {
        case HeaderWait::Step::wait:
            return;
        case HeaderWait::Step::malformed:
            return RefuseHeader(
                (std::string{"PROXY header malformed: "} + header_->fault()).c_str());
        case HeaderWait::Step::ended:
            if (header_->begun()) return RefuseHeader("ended inside its PROXY header");
            door_.admission.Close(*this);  // a connect check: no bytes
            return door_.carry();
        case HeaderWait::Step::done:
            break;
    }
    const ClientAddress client = header_->client();
    header_.reset();
    StopHeaderWait();
    try {
        Accepted(client);
    } catch (const std::exception&) {
        door_.admission.Close(*this);  // no room for its address's state
        door_.carry();
    }
}

void RdapConnection::RefuseHeader(const char* why) {
    door_.proxy->Refuse(header_->peer(), why);
    door_.admission.Close(*this);
    door_.carry();
}

// The watcher goes before the HTTP library starts reading the same descriptor. The wait
// itself stays until the connection goes, as this may run inside its timer's callback.
void RdapConnection::StopHeaderWait() {
    if (readable_ == nullptr) return;
    uv_close(reinterpret_cast<uv_handle_t*>(std::exchange(readable_, nullptr)),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); });
}

void RdapConnection::Close() noexcept {
    if (!served_) return CloseHandle();
    auto* handle = reinterpret_cast<uv_handle_t*>(&handle_.tcp);
    int fd = -1;
    if (!uv_is_closing(handle) && uv_fileno(handle, &fd) == 0) shutdown(fd, SHUT_RD);
}

// Bytes not read yet: a request, or a header, on its way in.
bool RdapConnection::InputWaiting() const {
    if (header_ && header_->begun()) return true;
    int fd = -1;
    int count = 0;
    return uv_fileno(reinterpret_cast<const uv_handle_t*>(&handle_.tcp), &fd) == 0 &&
           ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}
