#include "whois/whois_server.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "whois/console_line.hpp"
#include "whois/descriptor_probe.hpp"

// Per-connection state: the client socket's user data, dropped when its close completes.
struct WhoisServer::Client {
    std::shared_ptr<WhoisServer> server;  // keeps the server alive while the socket is open
    std::shared_ptr<uvlite::Timer> idle;
    unsigned queriesUnderWay = 0;
    std::string heldBack;  // a block that arrived while the server was at its cap

    ~Client() { idle->close(); }
};

WhoisServer::WhoisServer(quarnmq::address remote, std::pair<std::string, std::string> where,
                         bool verbose)
    : loop{uvlite::Loop::get_default()},
      mq{std::make_shared<MQ>(std::move(remote), verbose)},
      bindAddress{std::move(where)} {}

void WhoisServer::MainLoop() {
    const auto& [host, port] = bindAddress;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    write_line(stdout, {"looking up ", host, "... "});
    uv_getaddrinfo_t lookup;
    if (uv_getaddrinfo(loop->raw(), &lookup, nullptr, host.c_str(), port.c_str(), &hints) != 0) {
        write_line(stderr, {"cannot lookup ", host});
        return;
    }
    std::unique_ptr<addrinfo, decltype(&uv_freeaddrinfo)> found{lookup.addrinfo, uv_freeaddrinfo};
    std::optional<sockaddr_in> chosen;  // the last IPv4 entry of the list
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        chosen.emplace();
        std::memcpy(&*chosen, entry->ai_addr, sizeof(sockaddr_in));
    }
    if (!chosen) {
        write_line(stderr, {"no such address ", host});
        return;
    }

    listener = uvlite::Tcp::create(loop);
    std::shared_ptr<WhoisServer> self = shared_from_this();
    listener->on_listen([self](uvlite::Tcp& listening) { self->Accept(listening); });
    listener->on_error([self](uvlite::Tcp&, int status) { self->ReportServingError(status); });

    write_line(stdout, {"bind to ", host, " on ", port});
    if (int rc = listener->bind(reinterpret_cast<const sockaddr&>(*chosen)); rc != 0)
        ListenerFailed(rc);
    if (int rc = listener->listen(128); rc != 0) ListenerFailed(rc);
    // A stop signal ends the process without the writers' destructors: the start-up
    // lines go out before serving begins.
    flush_console();
    loop->run();
}

void WhoisServer::ListenerFailed(int status) {
    write_line(stderr, {"failed: ", uv_strerror(status)});
    listener->close();
    // At once: the messaging library's threads are running, so no exit handlers.
    flush_console();
    std::_Exit(1);
}

// A failed accept (no descriptors left, a connection aborted...) loses that connection
// only; the report is held to one a second so a burst cannot flood the console.
void WhoisServer::ReportServingError(int status) {
    uint64_t now = uv_now(loop->raw());
    if (now < nextErrorReport) return;
    nextErrorReport = now + 1000;
    write_line(stderr, {"failed: ", uv_strerror(status)});
}

void WhoisServer::Accept(uvlite::Tcp& listening) {
    std::shared_ptr<uvlite::Tcp> client = uvlite::Tcp::create(loop);
    setupConnection(client);
    if (int rc = listening.accept(*client); rc != 0) {
        ReportServingError(rc);
        client->close();
        return;
    }
    if (!descriptor_left()) ReportServingError(UV_EMFILE);
    if (queriesUnderWay >= max_queries)
        waitingForRoom.push_back(std::move(client));
    else
        StartReading(*client);
}

void WhoisServer::setupConnection(std::shared_ptr<uvlite::Tcp> client) {
    // The handlers hold a plain `this`: the user data set below holds a share of the
    // server for as long as they exist; both go when the close completes.
    client->on_data([this](uvlite::Tcp& socket, const char* data, size_t count) {
        OnClientData(socket, data, count);
    });
    client->on_end([this](uvlite::Tcp& socket) { OnClientGone(socket); });
    client->on_error([this](uvlite::Tcp& socket, int) { OnClientGone(socket); });

    auto state = std::make_shared<Client>();
    state->server = shared_from_this();
    state->idle = uvlite::Timer::create(loop);
    // The timer closes with the state, before the socket can be freed.
    uvlite::Tcp* socket = client.get();
    state->idle->on_timeout([socket](uvlite::Timer&) { socket->close(); });
    client->user_data(std::move(state));
}

void WhoisServer::StartReading(uvlite::Tcp& socket) {
    if (socket.read_start() != 0) {
        socket.close();
        return;
    }
    Client& client = *socket.user_data<Client>();
    if (client.queriesUnderWay == 0) client.idle->start(idle_timeout);
}

// Room has come free: the held-back block goes first, then reading goes on.
void WhoisServer::Resume(uvlite::Tcp& socket) {
    Client& client = *socket.user_data<Client>();
    if (!client.heldBack.empty()) {
        std::string block = std::move(client.heldBack);
        client.heldBack.clear();
        Intake(socket, block.data(), block.size());
    }
    if (!socket.closing() && client.queriesUnderWay < max_queries_per_connection)
        StartReading(socket);
}

void WhoisServer::OnClientData(uvlite::Tcp& socket, const char* data, size_t count) {
    if (queriesUnderWay < max_queries) {
        Intake(socket, data, count);
        return;
    }
    Client& client = *socket.user_data<Client>();
    client.heldBack.assign(data, count);
    client.idle->stop();
    socket.read_stop();
    waitingForRoom.push_back(socket.shared_from_this());
}

void WhoisServer::Intake(uvlite::Tcp& socket, const char* data, size_t count) {
    // Nothing may unwind into libuv; a query that cannot be sent loses its connection.
    try {
        HandleConnRead(socket, data, count);
    } catch (const std::exception& error) {
        write_line(stderr, {"failed: ", error.what()});
        socket.close();
    }
}

// The peer ended its stream or the connection failed: nothing more can come, and only a
// query under way keeps the socket open, for its answer.
void WhoisServer::OnClientGone(uvlite::Tcp& socket) {
    if (socket.user_data<Client>()->queriesUnderWay == 0) socket.close();
}

void WhoisServer::QueryStarted(uvlite::Tcp& socket) {
    Client& client = *socket.user_data<Client>();
    ++queriesUnderWay;
    ++client.queriesUnderWay;
    client.idle->stop();
    // The first answer closes the socket, so a socket stopped here never reads again.
    if (client.queriesUnderWay >= max_queries_per_connection) socket.read_stop();
}

void WhoisServer::QueryFinished(Client* client) {
    --queriesUnderWay;
    if (client != nullptr) --client->queriesUnderWay;
    while (queriesUnderWay < max_queries && !waitingForRoom.empty()) {
        std::shared_ptr<uvlite::Tcp> socket = std::move(waitingForRoom.front());
        waitingForRoom.pop_front();
        // An answer to an earlier query may have closed it meanwhile.
        if (!socket->closing()) Resume(*socket);
    }
}

void WhoisServer::DeliverAnswer(std::shared_ptr<uvlite::Tcp> socket, std::string answer) {
    loop->post([server = shared_from_this(), socket = std::move(socket),
                answer = std::move(answer)]() mutable {
        if (!answer.empty()) socket->write(std::move(answer));
        socket->close();
        // The client state is gone once an earlier answer's close has completed.
        server->QueryFinished(socket->user_data<Client>());
    });
}
