// Opens many connections that never send a byte and keeps them open for a while:
// the load under which a server's memory per idle connection is measured.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "socket.hpp"

namespace loadgen {

class IdleHolder {
  public:
    IdleHolder(const Route& target, int count, int connect_cap)
        : target_(target),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          conns_(static_cast<size_t>(count)),
          connect_cap_(connect_cap) {
        if (!epoll_) throw std::runtime_error("epoll_create1 failed");
    }

    // Opens the connections (paced, so that the server's accept queue never overflows),
    // prints "holding N connections" once all have been tried, holds them `hold`
    // seconds, and closes them. Nothing runs past `hard_cap`.
    nlohmann::json run(double hold, TimePoint hard_cap) {
        size_t next = 0;
        while ((next < conns_.size() || connecting_ > 0) && Clock::now() < hard_cap) {
            for (; next < conns_.size() && connecting_ < connect_cap_; ++next) open(next);
            poll();
        }
        std::printf("holding %zu connections\n", open_);
        std::fflush(stdout);

        TimePoint held_from = Clock::now();
        TimePoint hold_until = std::min(hard_cap, held_from + seconds_to_duration(hold));
        while (Clock::now() < hold_until) poll();
        double held = seconds_between(held_from, Clock::now());
        bool capped = next < conns_.size() || connecting_ > 0 || hold_until == hard_cap;
        for (auto& conn : conns_) conn.fd.reset();

        return {{"mode", "idle"},
                {"requested", conns_.size()},
                {"opened", opened_},
                {"connect_failed", failed_},
                {"closed_by_peer", closed_by_peer_},
                {"held_seconds", held},
                {"capped", capped}};
    }

  private:
    enum class State { closed, connecting, open };
    struct Conn {
        Fd fd;
        State state = State::closed;
    };

    void open(size_t index) {
        Conn& conn = conns_[index];
        ConnectStart begun = start_connect(target_, conn.fd);
        if (begun == ConnectStart::failed) {
            ++failed_;
            return;
        }
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        interest.data.u32 = static_cast<uint32_t>(index);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.fd.get(), &interest) != 0) {
            conn.fd.reset();
            ++failed_;
            return;
        }
        if (begun == ConnectStart::connected) {
            established(conn);
        } else {
            conn.state = State::connecting;
            ++connecting_;
        }
    }

    void established(Conn& conn) {
        conn.state = State::open;
        ++opened_;
        ++open_;
    }

    void poll() {
        std::array<epoll_event, 256> events;
        int ready = ::epoll_wait(epoll_.get(), events.data(), events.size(), 10);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed");
        for (int i = 0; i < ready; ++i) on_ready(conns_[events[i].data.u32], events[i].events);
    }

    void on_ready(Conn& conn, uint32_t events) {
        if (conn.state == State::connecting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            --connecting_;
            if (connect_result(conn.fd.get()) != 0) {
                conn.fd.reset();
                conn.state = State::closed;
                ++failed_;
                return;
            }
            established(conn);
        }
        if (conn.state == State::open && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
            peer_closed(conn.fd.get())) {
            conn.fd.reset();
            conn.state = State::closed;
            --open_;
            ++closed_by_peer_;
        }
    }

    // Drains whatever the peer sent; true when it has ended the stream or failed.
    bool peer_closed(int fd) {
        for (;;) {
            ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), 0);
            if (n > 0) continue;
            if (n < 0 && errno == EAGAIN) return false;
            if (n < 0 && errno == EINTR) continue;
            return true;
        }
    }

    const Route target_;
    Fd epoll_;
    std::vector<Conn> conns_;
    const int connect_cap_;
    int connecting_ = 0;
    size_t opened_ = 0, open_ = 0, failed_ = 0, closed_by_peer_ = 0;
    std::array<char, 4096> buffer_;
};

}  // namespace loadgen
