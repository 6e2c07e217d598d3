#include "rdap/metrics_endpoint.hpp"

#include <string_view>
#include <utility>

#include <h2o.h>

#include "status/metrics_text.hpp"

namespace {

void respond(h2o_req_t* req, int status, const char* reason, std::string_view media_type,
             const std::string& body) {
    req->res.status = status;
    req->res.reason = reason;
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr,
                   media_type.data(), media_type.size());
    req->res.content_length = body.size();
    h2o_send_inline(req, body.data(), body.size());
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::shared_ptr<uvlite::Loop> loop, Scrape scrape)
    : scrape_{std::move(scrape)},
      http_{std::move(loop),
            {max_connections, header_wait, 4, 0},  // a scrape has no body
            [this](h2o_req_t* req) { return Request(req); }} {}

void MetricsEndpoint::Listen(const std::string& host, const std::string& port) {
    http_.Listen(host, port);
}

int MetricsEndpoint::Request(h2o_req_t* req) {
    const std::string_view method{req->method.base, req->method.len};
    std::string_view path{req->path.base, req->path.len};
    if (req->query_at != SIZE_MAX) path = path.substr(0, req->query_at);
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    if (path != "/metrics") {
        respond(req, 404, "Not Found", plain, "metrics are at /metrics\n");
    } else if (method != "GET" && method != "HEAD") {
        h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_ALLOW, nullptr,
                       H2O_STRLIT("GET, HEAD"));
        respond(req, 405, "Method Not Allowed", plain, "only GET and HEAD are served\n");
    } else {
        respond(req, 200, "OK", metrics_media_type, scrape_());
    }
    return 0;
}
