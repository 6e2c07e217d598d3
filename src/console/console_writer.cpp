#include "console/console_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "checks/signal_blocked_thread.hpp"
#include "console/journal_stream.hpp"

struct ConsoleWriter::State {
    State(int fd_, size_t limit_, bool journal_, Framing framing_)
        : fd{fd_}, limit{limit_}, journal{journal_}, framing{framing_} {}

    const int fd;
    const size_t limit;
    const bool journal;
    const Framing framing;
    std::atomic<size_t> dropped_total{0};
    std::mutex mutex;
    std::condition_variable work;  // the writer waits for lines or the stop
    std::condition_variable idle;  // flush waits for the queue to empty
    // Under mutex:
    std::string queue;     // whole lines, in order
    size_t dropped = 0;    // lines refused since the last note
    bool writing = false;  // a batch is with the writer, outside the lock
    bool asleep = false;   // the writer waits with nothing queued: the next line wakes it
    bool stopping = false;
};

namespace {

// After a batch the writer lets lines gather this long before it writes again, so that a
// steady flow of lines costs it one wake-up per linger and whoever logs none.
constexpr auto batch_linger = std::chrono::milliseconds{1};

// Writes every byte unless the stream fails for good (closed reader, bad descriptor),
// in which case the rest is dropped: nobody is there to read it.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the stream non-blocking: wait for room instead of spinning.
            pollfd item{fd, POLLOUT, 0};
            ::poll(&item, 1, -1);
        } else {
            return;
        }
    }
}

// A datagram in the queue: its length in four bytes (host order), then its bytes.
constexpr size_t datagram_head = sizeof(uint32_t);

// Sends each datagram of a batch; one the socket refuses (too large, nobody there) is
// dropped, as a line of a stream that has failed for good.
void send_all(int fd, std::string_view batch) {
    while (batch.size() >= datagram_head) {
        uint32_t length = 0;
        std::memcpy(&length, batch.data(), datagram_head);
        batch.remove_prefix(datagram_head);
        const std::string_view datagram = batch.substr(0, length);
        batch.remove_prefix(datagram.size());
        while (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
}

// The journal's priority prefix of a line.
std::string_view journal_prefix(Priority priority) {
    static constexpr std::string_view prefixes[] = {"<0>", "<1>", "<2>", "<3>",
                                                    "<4>", "<5>", "<6>", "<7>"};
    return prefixes[static_cast<int>(priority)];
}

}  // namespace

std::string dropped_lines_note(size_t count) {
    return "(" + std::to_string(count) + " log lines dropped: output was blocked)\n";
}

ConsoleWriter::ConsoleWriter(int fd, size_t queue_limit, bool journal, Framing framing)
    : state_{std::make_shared<State>(fd, queue_limit, journal, framing)} {
    // The writer thread touches only the shared State.
    quarn::signal_blocked_thread([state = state_] { run(state); }).detach();
}

ConsoleWriter::~ConsoleWriter() {
    flush(exit_grace);
    std::lock_guard<std::mutex> lock{state_->mutex};
    state_->stopping = true;
    state_->work.notify_one();
}

ConsoleWriter& ConsoleWriter::standard_output() {
    static ConsoleWriter writer{STDOUT_FILENO, default_queue_limit,
                                is_journal_stream(STDOUT_FILENO)};
    return writer;
}

ConsoleWriter& ConsoleWriter::standard_error() {
    static ConsoleWriter writer{STDERR_FILENO, default_queue_limit,
                                is_journal_stream(STDERR_FILENO)};
    return writer;
}

std::string_view ConsoleWriter::prefix(Priority priority) const {
    return state_->journal ? journal_prefix(priority) : std::string_view{};
}

size_t ConsoleWriter::dropped_total() const {
    return state_->dropped_total.load(std::memory_order_relaxed);
}

void ConsoleWriter::queue(std::string_view prefix, std::initializer_list<std::string_view> pieces,
                          std::string_view end) {
    size_t length = prefix.size() + end.size();
    for (std::string_view piece : pieces) length += piece.size();
    std::lock_guard<std::mutex> lock{state_->mutex};
    // Once a line has been dropped, later ones are too until the note is written, so the
    // note stands exactly where the gap is.
    if (state_->dropped != 0 || state_->queue.size() + length > state_->limit) {
        ++state_->dropped;
        state_->dropped_total.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    state_->queue += prefix;
    for (std::string_view piece : pieces) state_->queue += piece;
    state_->queue += end;
    if (state_->asleep) state_->work.notify_one();
}

void ConsoleWriter::write_datagram(std::initializer_list<std::string_view> pieces) {
    size_t length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    if (length > UINT32_MAX) return;
    const auto head_length = static_cast<uint32_t>(length);
    char head[datagram_head];
    std::memcpy(head, &head_length, datagram_head);
    queue({head, datagram_head}, pieces, {});
}

bool ConsoleWriter::flush(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock{state_->mutex};
    return state_->idle.wait_for(lock, within, [this] {
        return state_->queue.empty() && state_->dropped == 0 && !state_->writing;
    });
}

// The writer thread: takes the whole queue at once and writes it outside the lock, so that
// lines keep being queued while the stream blocks.
void ConsoleWriter::run(const std::shared_ptr<State>& shared) {
    pthread_setname_np(pthread_self(), "console");  // as top and perf show it
    State& s = *shared;
    std::unique_lock<std::mutex> lock{s.mutex};
    // Swapped with the queue and back, so that both keep their room: once the flow is
    // steady, queuing a line needs no memory.
    std::string batch;
    for (;;) {
        s.asleep = true;
        s.work.wait(lock, [&] { return !s.queue.empty() || s.dropped != 0 || s.stopping; });
        s.asleep = false;
        if (s.queue.empty() && s.dropped == 0) return;  // stopping, and nothing left
        // Datagrams carry no note: their drops are counted in dropped_total alone.
        if (s.dropped != 0 && s.framing == Framing::lines) {
            if (s.journal) s.queue += journal_prefix(Priority::warning);
            s.queue += dropped_lines_note(s.dropped);
        }
        s.dropped = 0;
        batch.swap(s.queue);
        s.writing = true;
        lock.unlock();
        if (s.framing == Framing::lines)
            write_all(s.fd, batch);
        else
            send_all(s.fd, batch);
        batch.clear();
        lock.lock();
        s.writing = false;
        s.idle.notify_all();
        s.work.wait_for(lock, batch_linger, [&] { return s.stopping; });
    }
}
