// A stream owned by one writer thread, so that a reader that stalls the stream (a full
// pipe, a stopped terminal) never stalls the thread that logs. Lines are queued whole and
// written in order; when the queue is full, lines are dropped and counted, and once the
// stream takes bytes again a line says how many were lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class ConsoleWriter {
  public:
    // Bytes queued at the most; the line being written comes on top.
    static constexpr size_t default_queue_limit = 1 << 20;
    // How long the destructor waits for the queued lines to be written.
    static constexpr std::chrono::milliseconds exit_grace{2000};

    // Writes to the descriptor fd, which it does not close.
    explicit ConsoleWriter(int fd, size_t queue_limit = default_queue_limit);
    // Waits up to exit_grace for the queue to empty; a writer still blocked then is left
    // to end with the process.
    ~ConsoleWriter();

    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // The process's standard output and standard error, each made on first use.
    static ConsoleWriter& standard_output();
    static ConsoleWriter& standard_error();

    // Any thread; never waits on the stream. line is one line, its line end included.
    void write(std::string line);

    // Waits until every line queued so far has been written, for at most within; true
    // when it has.
    bool flush(std::chrono::milliseconds within);

  private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    // Shared with the writer thread, which may outlive this object (see the destructor).
    std::shared_ptr<State> state_;
};

// The note written in place of lines that were dropped.
std::string dropped_lines_note(size_t count);
