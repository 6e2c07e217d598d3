// The PROXY header that a load balancer sends before a client's bytes, saying whose
// connection it forwards: version 1 (one text line, at most v1_limit bytes with its CR LF)
// or version 2 (a binary block of 16 bytes and the length its header gives, at most
// v2_limit bytes; the TLVs after the addresses are skipped). The version is told from the
// first bytes. Read across as many reads as it comes in; the bytes after it belong to the
// query. A plain value: no thread of its own, no I/O.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>

class ProxyHeader {
  public:
    static constexpr size_t v1_limit = 107;
    static constexpr size_t v2_fixed = 16;
    static constexpr size_t v2_limit = v2_fixed + 512;

    enum class Outcome {
        more,       // no header yet, nothing wrong so far
        done,       // the header is whole: see consumed() and source()
        malformed,  // not a header, or past its bounds: the connection goes
    };

    // Takes the next bytes of the connection. Once done or malformed, no more is taken.
    Outcome read(const char* data, size_t count);

    // After done: how many bytes of the last read were the header's (the rest are the query's).
    size_t consumed() const { return consumed_; }
    // After done: the client's address and port, or none when the header names no client
    // (v2 LOCAL, the balancer's own connection; v1 UNKNOWN; v2 without an IP family): the
    // connection is then the balancer's own.
    const std::optional<sockaddr_storage>& source() const { return source_; }
    // Bytes taken so far while more are needed.
    size_t held() const { return held_.size(); }
    // After malformed: why, for the log.
    const char* fault() const { return fault_; }

  private:
    Outcome Fail(const char* why);
    Outcome ReadV1(size_t before);
    Outcome ReadV2(size_t before);
    Outcome Done(size_t length, size_t before);

    std::string held_;  // the header's bytes so far, never more than its limit
    Outcome outcome_ = Outcome::more;
    size_t consumed_ = 0;
    std::optional<sockaddr_storage> source_;
    const char* fault_ = "";
};
