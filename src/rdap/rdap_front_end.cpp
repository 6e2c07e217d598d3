#include "rdap/rdap_front_end.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <h2o.h>
#include <h2o/http2.h>

#include "console/log_text.hpp"
#include "rdap/http_service.hpp"
#include "rdap/lookup_page.hpp"
#include "rdap/rdap_connection.hpp"
#include "rdap/rdap_route.hpp"
#include "front_door/admission.hpp"
#include "front_door/client_address.hpp"

namespace {

constexpr const char* front_end_rule =
    "RDAP front end: the loop thread only; a lookup's answer comes back through Loop::post";

std::string_view view(h2o_iovec_t text) {
    return {text.base, text.len};
}

// What went wrong in OpenSSL, for a line.
std::string ssl_error(const std::string& what) {
    std::string reason = what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason += ": ";
        reason += text;
    }
    ERR_clear_error();
    return reason;
}


// The page's and its stylesheet's header fields besides their media type.
constexpr std::pair<std::string_view, std::string_view> page_headers[] = {
    {"content-security-policy",
     "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
     "base-uri 'none'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
};

}  // namespace

struct RdapFrontEnd::State final : RdapConnection::Host {
    // Held in a request's pool: its end, told to admission when the library frees it.
    struct UnderWay {
        State* state;
        RdapConnection* connection;
    };
    // A request waiting for its lookup; the library's pool holds it while the request
    // lives, so a request that goes first (its client gone) is never answered.
    struct Waiting {
        h2o_req_t* req;
    };
    // What a lookup's answer is given as: RDAP's JSON, or the page for people.
    enum class Form { json, page };

    State(std::shared_ptr<uvlite::Loop> loop_, FrontDoor door_, LookUp look_up_,
          const LookupLog& log_, AnswerRate* rate_)
        : loop{loop_},
          door{std::move(door_)},
          look_up{std::move(look_up_)},
          log{log_},
          rate{rate_},
          // Admission caps the connections, with port 43's: the service's own cap is unused.
          http{std::move(loop_),
               {0, header_wait, max_streams, 1024},  // a lookup has no body at all
               [this](h2o_req_t* req) { return Request(req); },
               [this](uv_stream_t* listener) { Accept(listener); }} {
        uv_timer_init(loop->raw(), later);
        later->data = this;
    }
    ~State() {
        uv_close(reinterpret_cast<uv_handle_t*>(later),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
        if (ssl != nullptr) SSL_CTX_free(ssl);
    }

    int Request(h2o_req_t* req);
    void Respond(h2o_req_t* req, int status, const std::string& body, unsigned retry_after = 0,
                 bool allow = false);
    void RespondPage(h2o_req_t* req, int status, std::string_view body,
                     std::string_view media_type = "text/html; charset=utf-8");
    void LookUpDomain(h2o_req_t* req, RdapConnection* connection, std::string name, Form form);
    void Answer(h2o_req_t* req, Form form, const std::string& name, const RdapAnswer& answer);
    void Accept(uv_stream_t* listener);
    void AcceptLater(uv_stream_t* listener);
    void Serve(RdapConnection& connection) override;
    void Gone(RdapConnection& connection) noexcept override;
    RdapConnection* ConnectionOf(h2o_req_t* req) const;
    void Began(h2o_req_t* req, RdapConnection& connection);
    SSL_CTX* MakeTls() const;

    const quarn::ThreadOwner owner;
    const std::shared_ptr<uvlite::Loop> loop;
    const FrontDoor door;
    const LookUp look_up;
    const LookupLog& log;
    AnswerRate* const rate;
    HttpService http;
    std::unordered_map<h2o_socket_t*, RdapConnection*> served;  // every connection the library has
    std::vector<uv_stream_t*> deferred;        // listeners with a connection left for a later turn
    uv_timer_t* const later = new uv_timer_t;  // that turn; freed when its close completes
    bool stopping = false;
    std::string certificate, key;
    SSL_CTX* ssl = nullptr;
};

RdapFrontEnd::RdapFrontEnd(std::shared_ptr<uvlite::Loop> loop, FrontDoor door, LookUp look_up,
                           const LookupLog& log, AnswerRate* rate)
    : state_{std::make_unique<State>(std::move(loop), std::move(door), std::move(look_up), log,
                                     rate)} {}

RdapFrontEnd::~RdapFrontEnd() = default;

bool RdapFrontEnd::tls() const {
    return state_->ssl != nullptr;
}

SSL_CTX* RdapFrontEnd::State::MakeTls() const {
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (made == nullptr) throw std::runtime_error{ssl_error("cannot make a TLS context")};
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    std::string why;
    if (SSL_CTX_use_certificate_chain_file(made, certificate.c_str()) != 1)
        why = ssl_error("cannot use the certificate " + certificate);
    else if (SSL_CTX_use_PrivateKey_file(made, key.c_str(), SSL_FILETYPE_PEM) != 1)
        why = ssl_error("cannot use the key " + key);
    else if (SSL_CTX_check_private_key(made) != 1)
        why = ssl_error("the key " + key + " does not match the certificate " + certificate);
    if (!why.empty()) {
        SSL_CTX_free(made);
        throw std::runtime_error{why};
    }
    // HTTP/2 by ALPN; a client that offers only HTTP/1.1 gets HTTP/1.1.
    h2o_ssl_register_alpn_protocols(made, h2o_http2_alpn_protocols);
    return made;
}

void RdapFrontEnd::UseTls(std::string certificate, std::string key) {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    state_->certificate = std::move(certificate);
    state_->key = std::move(key);
    state_->ssl = state_->MakeTls();
    state_->http.UseTls(state_->ssl);
}

std::string RdapFrontEnd::ReloadTls() {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    if (state_->ssl == nullptr) return "not serving HTTPS";
    try {
        SSL_CTX* made = state_->MakeTls();
        // Open connections hold their own reference to the old context.
        SSL_CTX_free(std::exchange(state_->ssl, made));
        state_->http.UseTls(made);
        return {};
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
}

void RdapFrontEnd::Listen(const std::string& host, const std::string& port) {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    state_->http.Listen(host, port);
}

void RdapFrontEnd::ListenOn(int fd) {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    state_->http.ListenOn(fd);
}

size_t RdapFrontEnd::open() const {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    return state_->served.size();
}

void RdapFrontEnd::StopAccepting() {
    QUARN_CHECK_THREAD(state_->owner, front_end_rule);
    state_->deferred.clear();
    state_->stopping = true;
    state_->http.StopAccepting();
}

// Counted by admission with port 43's connections, under the one connection cap, and
// within admission's bounds of a loop turn, which port 43's accepts share: past them (or
// without memory for the connection) it waits in libuv, which stops watching the listener
// until it is accepted, and is tried again a millisecond later: a later turn, without
// spinning the loop while arriving connections hold accepting up.
void RdapFrontEnd::State::Accept(uv_stream_t* listener) {
    QUARN_CHECK_THREAD(owner, front_end_rule);
    const bool may = door.admission.MayAccept();
    door.carry();
    RdapConnection* connection =
        may ? new (std::nothrow) RdapConnection(loop->raw(), door, *this) : nullptr;
    if (connection == nullptr) return AcceptLater(listener);
    if (uv_accept(listener, connection->stream()) != 0) return connection->Drop();
    connection->Admit();
}

void RdapFrontEnd::State::AcceptLater(uv_stream_t* listener) {
    constexpr uint64_t retry_interval = 1;  // ms
    if (std::find(deferred.begin(), deferred.end(), listener) == deferred.end())
        deferred.push_back(listener);
    uv_timer_start(
        later,
        [](uv_timer_t* timer) {
            auto* state = static_cast<State*>(timer->data);
            for (uv_stream_t* again : std::exchange(state->deferred, {})) state->Accept(again);
        },
        retry_interval, 0);
}

void RdapFrontEnd::State::Serve(RdapConnection& connection) {
    h2o_socket_t* socket = http.Serve(connection.stream(), RdapConnection::Released);
    connection.socket = socket;
    served.emplace(socket, &connection);
}

void RdapFrontEnd::State::Gone(RdapConnection& connection) noexcept {
    if (connection.socket != nullptr) served.erase(connection.socket);
}

RdapConnection* RdapFrontEnd::State::ConnectionOf(h2o_req_t* req) const {
    const auto found = served.find(req->conn->callbacks->get_socket(req->conn));
    return found != served.end() ? found->second : nullptr;
}

// Under way for admission until the library frees the request, its answer sent or its
// client gone. The last request a connection may carry, or one answered during a stop,
// closes its connection after its answer (HTTP/1's Connection: close).
void RdapFrontEnd::State::Began(h2o_req_t* req, RdapConnection& connection) {
    if (++connection.requests >= max_requests_per_connection) req->http1_is_persistent = 0;
    auto* under_way =
        static_cast<UnderWay*>(h2o_mem_alloc_shared(&req->pool, sizeof(UnderWay), [](void* held) {
            const auto* ended = static_cast<UnderWay*>(held);
            ended->state->door.admission.RequestEnded(*ended->connection);
            ended->state->door.carry();
        }));
    *under_way = UnderWay{this, &connection};
    door.admission.RequestBegan(connection);
    door.carry();
}

void RdapFrontEnd::State::Respond(h2o_req_t* req, int status, const std::string& body,
                                  unsigned retry_after, bool allow) {
    if (stopping) req->http1_is_persistent = 0;
    req->res.status = status;
    req->res.reason = rdap_status_title(status).data();
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr,
                   rdap_media_type.data(), rdap_media_type.size());
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_ACCESS_CONTROL_ALLOW_ORIGIN, nullptr,
                   H2O_STRLIT("*"));
    if (retry_after != 0) {
        const std::string seconds = std::to_string(retry_after);
        const h2o_iovec_t copied = h2o_strdup(&req->pool, seconds.data(), seconds.size());
        h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_RETRY_AFTER, nullptr, copied.base,
                       copied.len);
    }
    if (allow)
        h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_ALLOW, nullptr,
                       H2O_STRLIT("GET, HEAD"));
    req->res.content_length = body.size();
    h2o_send_inline(req, body.data(), body.size());
}

void RdapFrontEnd::State::RespondPage(h2o_req_t* req, int status, std::string_view body,
                                      std::string_view media_type) {
    if (stopping) req->http1_is_persistent = 0;
    req->res.status = status;
    req->res.reason = rdap_status_title(status).data();
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr,
                   media_type.data(), media_type.size());
    // The page and its stylesheet are all ours: nothing from elsewhere, no script at all.
    for (const auto& [field, value] : page_headers)
        h2o_add_header_by_str(&req->pool, &req->res.headers, field.data(), field.size(), 0, nullptr,
                              value.data(), value.size());
    req->res.content_length = body.size();
    h2o_send_inline(req, body.data(), body.size());
}

int RdapFrontEnd::State::Request(h2o_req_t* req) {
    QUARN_CHECK_THREAD(owner, front_end_rule);
    RdapConnection* connection = ConnectionOf(req);
    if (connection != nullptr) Began(req, *connection);
    size_t fields = 0;
    for (size_t i = 0; i != req->headers.size; ++i)
        fields += req->headers.entries[i].name->len + req->headers.entries[i].value.len;
    if (req->path.len > max_path) {
        Respond(
            req, 414,
            rdap_error_body(414, "the path is longer than " + std::to_string(max_path) + " bytes"));
        return 0;
    }
    if (fields > max_header_fields) {
        Respond(req, 431,
                rdap_error_body(
                    431, "the header fields pass " + std::to_string(max_header_fields) + " bytes"));
        return 0;
    }
    RdapRoute route = route_rdap(view(req->method), view(req->path),
                                 req->entity.base != nullptr && req->entity.len != 0);
    switch (route.kind) {
        case RdapRoute::Kind::domain:
            LookUpDomain(req, connection, std::move(route.name), Form::json);
            break;
        case RdapRoute::Kind::page:
            if (!route.why.empty())
                RespondPage(req, 400, lookup_refusal_page(route.why));
            else if (route.name.empty())
                RespondPage(req, 200, lookup_form_page());
            else
                LookUpDomain(req, connection, std::move(route.name), Form::page);
            break;
        case RdapRoute::Kind::stylesheet:
            RespondPage(req, 200, lookup_page_stylesheet(), "text/css; charset=utf-8");
            break;
        case RdapRoute::Kind::help:
            Respond(req, 200, rdap_help_body());
            break;
        case RdapRoute::Kind::unsupported:
            Respond(req, 501, rdap_error_body(501, route.why));
            break;
        case RdapRoute::Kind::not_found:
            Respond(req, 404, rdap_error_body(404, route.why));
            break;
        case RdapRoute::Kind::bad_request:
            Respond(req, 400, rdap_error_body(400, route.why));
            break;
        case RdapRoute::Kind::bad_method:
            Respond(req, 405, rdap_error_body(405, route.why), 0, true);
            break;
    }
    return 0;
}

void RdapFrontEnd::State::Answer(h2o_req_t* req, Form form, const std::string& name,
                                 const RdapAnswer& answer) {
    if (form == Form::page)
        RespondPage(req, answer.status, lookup_page(name, answer));
    else
        Respond(req, answer.status, answer.body, answer.retry_after);
}

// The client is the one admission counts the connection for (a PROXY header's, from a
// trusted balancer).
void RdapFrontEnd::State::LookUpDomain(h2o_req_t* req, RdapConnection* connection, std::string name,
                                       Form form) {
    QUARN_CHECK_THREAD(owner, front_end_rule);
    ClientAddress client;
    if (connection != nullptr && connection->address() != nullptr) client = *connection->address();
    LookupLog::Pending logged = log.Began(log_text(name), &client);
    const uint64_t started = uv_now(loop->raw());
    if (rate != nullptr) {
        if (const uint64_t wait = rate->Take(client, started); wait != 0) {
            log.Ended(logged, "rdap", "over_rate", 0);
            if (connection != nullptr) door.admission.OverRate(*connection);
            door.carry();
            RdapAnswer refused;
            refused.status = 429;
            refused.body = rdap_error_body(429, rate->Refusal(wait).substr(2));
            refused.retry_after = static_cast<unsigned>((wait + 999) / 1000);
            Answer(req, form, name, refused);
            return;
        }
    }
    // The pool's slot points at the waiting request until the library frees the request.
    auto waiting = std::make_shared<Waiting>(Waiting{req});
    auto* slot = static_cast<std::shared_ptr<Waiting>*>(
        h2o_mem_alloc_shared(&req->pool, sizeof(std::shared_ptr<Waiting>), [](void* held) {
            auto* kept = static_cast<std::shared_ptr<Waiting>*>(held);
            (*kept)->req = nullptr;
            kept->~shared_ptr();
        }));
    new (slot) std::shared_ptr<Waiting>{waiting};
    const std::string self = std::string{view(req->scheme->name)} + "://" +
                             std::string{view(req->authority)} + "/domain/" + percent_encoded(name);
    look_up(name, self,
            [this, waiting, form, name, logged = std::move(logged), started](RdapAnswer answer) {
                log.Ended(logged, "rdap", outcome_name(answer.kind), uv_now(loop->raw()) - started);
                if (waiting->req != nullptr) Answer(waiting->req, form, name, answer);
            });
}
