// Every line the process writes on its standard output and standard error goes one way: into a
// queue bounded in bytes, which one thread of its own writes into the streams without ever
// waiting on them. A stream that does not drain (a full pipe nobody reads, a terminal paused with
// Ctrl+S) costs lines, never a thread: the lines that do not fit are dropped and counted, and the
// count is written once the stream takes lines again. A line repeated many times in a row in
// quick succession is written once, followed by how often it came again. Descriptors 1 and 2 themselves are pointed at
// pipes the writer reads, so what libraries and child processes write there takes the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quenby::output {

enum class Stream { out = 0, err = 1 };

struct Limits {
    // Bytes each stream's queue holds at most, the lines being written included.
    std::size_t queue_bytes = 256 * 1024;
    // A captured line longer than this is passed on in pieces of this size.
    std::size_t line_bytes = 16 * 1024;
    // A line that comes again within this time of its last coming is counted, not written; the
    // count is written once no repeat has come for this long, or once the run has gone on for
    // `repeat_report_every`. A line that comes again only later is written again.
    std::chrono::milliseconds repeat_quiet{1000};
    std::chrono::milliseconds repeat_report_every{10000};
    // How long a captured piece without its line end waits for the rest.
    std::chrono::milliseconds partial_wait{200};
};

// The text written after a run of repeats of the line before it.
std::string repeated_note(std::uint64_t times);
// The text written where lines were dropped, once the stream takes lines again.
std::string dropped_note(std::uint64_t lines);

class Writer {
public:
    // Writes stream out to `out_fd` and stream err to `err_fd`, each through a description of the
    // writer's own that never waits (the descriptors themselves stay as they are and the caller's).
    // -1: that stream's lines are dropped.
    Writer(int out_fd, int err_fd, Limits limits = {});
    // Ends the writer's thread; what is still queued is not written.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues `text` and a line end. Any thread; never waits for the stream. With `each` the line
    // is written however often it comes (an event of the application's own, each one news);
    // otherwise a run of it in quick succession is counted.
    void line(Stream stream, std::string_view text, bool each = false);
    // Points descriptor `fd` at a pipe whose lines the writer queues for `stream`. False when the
    // pipe cannot be made (`fd` then stays as it was).
    bool capture(int fd, Stream stream);
    // Waits until everything queued (and everything captured so far) has been written, or a
    // stream's reader is gone, or `bound` has passed. True when nothing is left.
    bool drain(std::chrono::milliseconds bound);

    struct Counts {
        std::size_t queued_bytes = 0;
        std::uint64_t dropped = 0;         // lines dropped in all
        std::uint64_t written_lines = 0;   // lines (notes included) written whole
        bool gone = false;                 // the stream's reader is gone
    };
    Counts counts(Stream stream) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's writer: descriptors 1 and 2 are captured, the original streams written. Called
// once, first thing in main, before any thread starts. A missing descriptor 0, 1 or 2 is opened
// on /dev/null first.
void start();
// The process's writer, or null before start (lines are then written to the descriptor directly).
Writer* process_writer();
// A line for the process's stream (`each`: as Writer::line).
void line(Stream stream, std::string_view text, bool each = false);
// Writes what is queued, waiting at most `bound` (before the process ends).
bool drain(std::chrono::milliseconds bound);

}  // namespace quenby::output
