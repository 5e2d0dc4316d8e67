#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "io.h"

namespace quenby::output {

std::string repeated_note(std::uint64_t times) {
    return "the line above was repeated " + std::to_string(times) + " more times";
}

std::string dropped_note(std::uint64_t lines) {
    return std::to_string(lines) + (lines == 1 ? " line was" : " lines were") +
           " dropped here: the stream did not take them in time";
}

namespace {

using Clock = std::chrono::steady_clock;

// How much of a stream's queue one write takes at most.
constexpr std::size_t kWriteBatch = 64 * 1024;
// How long a stream that refused bytes though it looked ready is left alone.
constexpr std::chrono::milliseconds kRetryAfter{50};

// Where a stream's lines go: a description of the writer's own that never waits.
struct Destination {
    int fd = -1;
    bool socket = false;
    // Shares its description with others (no /proc): written only when poll finds room, and only
    // what a pipe takes whole.
    bool shared = false;
};

Destination open_destination(int fd) {
    Destination to;
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return to;
    if (S_ISREG(status.st_mode) || S_ISSOCK(status.st_mode)) {
        // A file on a disk takes every byte without waiting for anyone; a socket is sent to with
        // MSG_DONTWAIT.
        to.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        to.socket = S_ISSOCK(status.st_mode);
        return to;
    }
    // A pipe or a terminal: the descriptor's description may be shared with other processes (the
    // shell's terminal), so it keeps its mode, and one of the writer's own that does not wait is
    // opened on the same pipe or terminal. A pipe whose reader is gone cannot be opened (ENXIO):
    // its lines go nowhere.
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    int own = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0 && own < 3) {
        const int moved = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
        ::close(own);
        own = moved;
    }
    if (own >= 0) {
        to.fd = own;
        return to;
    }
    if (errno == ENXIO) return to;
    to.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    to.shared = true;
    return to;
}

struct Queue {
    Destination to;
    bool gone = false;
    std::deque<std::string> lines;  // each with its line end
    std::size_t bytes = 0;          // of `lines` and what is left of `current`
    std::string current;            // being written
    std::size_t offset = 0;
    std::uint64_t current_lines = 0;
    Clock::time_point retry_at{};
    std::uint64_t dropped = 0;
    std::uint64_t unreported_drops = 0;
    std::uint64_t written = 0;
    // The last line queued, how often it came again since, and when it last came.
    bool has_last = false;
    std::string last;
    std::uint64_t repeats = 0;
    Clock::time_point repeats_began{};
    Clock::time_point last_repeat{};

    bool idle() const { return lines.empty() && current.empty(); }
};

struct Capture {
    int fd = -1;   // the captured descriptor
    int read = -1;  // the pipe's end the writer reads
    Stream stream = Stream::err;
    std::string partial;
    Clock::time_point partial_since{};
};

}  // namespace

struct Writer::State {
    Limits limits;
    mutable std::mutex mutex;
    std::condition_variable changed;
    Queue queues[2];
    std::vector<Capture> captures;  // only the writer's thread reads and changes them once added
    std::vector<Capture> added;     // handed to the writer's thread under the mutex
    int wake[2] = {-1, -1};
    bool stop = false;
    // A drain asks for everything captured and counted to be queued now.
    std::uint64_t sync_asked = 0;
    std::uint64_t sync_done = 0;
    std::thread thread;

    Queue& queue(Stream s) { return queues[static_cast<int>(s)]; }

    void wake_up() {
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
    }

    // Pushes one line (with its end) counted in the queue's bytes.
    static void push(Queue& q, std::string text) {
        text += '\n';
        q.bytes += text.size();
        q.lines.push_back(std::move(text));
    }

    // Under the mutex.
    void admit(Queue& q, std::string_view text, Clock::time_point now, bool each = false) {
        if (q.gone) return;
        // A line that comes again soon after itself is counted; one that comes again only later
        // (the same event once more, a while after) is written again.
        const bool again = !each && q.has_last && text == q.last;
        if (again && now - q.last_repeat < limits.repeat_quiet) {
            q.repeats += 1;
            q.last_repeat = now;
            if (q.repeats == 1) {
                // The writer may be asleep with nothing to time: the run's count is due once the
                // repeats stop, so it must start timing them now.
                q.repeats_began = now;
                wake_up();
            }
            return;
        }
        std::string repeats = q.repeats > 0 ? repeated_note(q.repeats) : std::string();
        std::string drops = q.unreported_drops > 0 ? dropped_note(q.unreported_drops) : std::string();
        const std::size_t size = text.size() + 1 + (repeats.empty() ? 0 : repeats.size() + 1) +
                                 (drops.empty() ? 0 : drops.size() + 1);
        if (q.bytes + size > limits.queue_bytes) {
            q.dropped += 1;
            q.unreported_drops += 1;
            return;
        }
        const bool was_idle = q.idle();
        if (!repeats.empty()) push(q, std::move(repeats));
        if (!drops.empty()) push(q, std::move(drops));
        push(q, std::string(text));
        q.repeats = 0;
        q.unreported_drops = 0;
        // A line written each time it comes starts no run.
        q.has_last = !each;
        if (!again && !each) q.last.assign(text);
        q.last_repeat = now;
        if (was_idle) wake_up();
    }

    // Under the mutex: the notes that are due without a new line.
    void notes_due(Clock::time_point now, bool at_once) {
        for (Queue& q : queues) {
            if (q.gone) continue;
            if (q.repeats > 0 &&
                (at_once || now - q.last_repeat >= limits.repeat_quiet || now - q.repeats_began >= limits.repeat_report_every)) {
                std::string note = repeated_note(q.repeats);
                if (q.bytes + note.size() + 1 <= limits.queue_bytes) {
                    push(q, std::move(note));
                    q.repeats = 0;
                }
            }
            // The stream has taken everything it was given since the drops: they are said now.
            if (q.unreported_drops > 0 && q.idle()) {
                push(q, dropped_note(q.unreported_drops));
                q.unreported_drops = 0;
            }
        }
    }

    bool all_written() const {
        for (const Queue& q : queues) {
            if (!q.gone && (!q.idle() || q.repeats > 0 || q.unreported_drops > 0)) return false;
        }
        return true;
    }

    // The writer's thread: reads the captured pipes, writes the queues.
    void run();
    void read_capture(Capture& capture, bool& ended);
    void pass_on(Capture& capture, std::string_view piece, Clock::time_point now);
    void write_queue(Queue& q);
};

void Writer::State::pass_on(Capture& capture, std::string_view piece, Clock::time_point now) {
    const std::lock_guard lock(mutex);
    admit(queue(capture.stream), piece, now);
}

void Writer::State::read_capture(Capture& capture, bool& ended) {
    char buffer[16384];
    // A bounded number of reads per round, so the streams are written in between.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(capture.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ended = true;
            return;
        }
        if (n < 0) return;
        const auto now = Clock::now();
        std::string_view data(buffer, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                if (capture.partial.empty()) capture.partial_since = now;
                capture.partial.append(data);
                data = {};
            } else {
                if (capture.partial.empty()) {
                    pass_on(capture, data.substr(0, end), now);
                } else {
                    capture.partial.append(data.substr(0, end));
                    pass_on(capture, capture.partial, now);
                    capture.partial.clear();
                }
                data.remove_prefix(end + 1);
            }
            while (capture.partial.size() >= limits.line_bytes) {
                pass_on(capture, std::string_view(capture.partial).substr(0, limits.line_bytes), now);
                capture.partial.erase(0, limits.line_bytes);
                capture.partial_since = now;
            }
        }
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
}

void Writer::State::write_queue(Queue& q) {
    {
        const std::lock_guard lock(mutex);
        if (q.gone) return;
        if (q.current.empty()) {
            q.offset = 0;
            q.current_lines = 0;
            while (!q.lines.empty() && (q.current.empty() || q.current.size() + q.lines.front().size() <= kWriteBatch)) {
                q.current += q.lines.front();
                q.current_lines += 1;
                q.lines.pop_front();
            }
        }
        if (q.current.empty()) return;
    }
    // Only this thread touches `current` and `offset` once taken.
    bool took = false;
    for (;;) {
        const char* data = q.current.data() + q.offset;
        std::size_t size = q.current.size() - q.offset;
        if (q.to.shared) size = std::min<std::size_t>(size, PIPE_BUF);
        const ssize_t n = q.to.socket ? ::send(q.to.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(q.to.fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        const std::lock_guard lock(mutex);
        if (n > 0) {
            took = true;
            q.offset += static_cast<std::size_t>(n);
            q.bytes -= static_cast<std::size_t>(n);
            if (q.offset < q.current.size() && !q.to.shared) continue;
            if (q.offset == q.current.size()) {
                q.written += q.current_lines;
                q.current.clear();
                q.offset = 0;
            }
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Full for now: poll says when it takes more. One that looked ready and took nothing
            // at all (a paused terminal may) is left alone for a moment.
            if (!took) q.retry_at = Clock::now() + kRetryAfter;
            return;
        }
        if (n < 0 && (errno == EPIPE || errno == EBADF || errno == ECONNRESET || errno == ENOTCONN)) {
            // Nobody reads it any more: its lines go nowhere from now on.
            q.gone = true;
            q.lines.clear();
            q.current.clear();
            q.bytes = 0;
            changed.notify_all();
            return;
        }
        // Any other failure (a full disk): these lines are lost, and counted.
        const std::size_t left = q.current.size() - q.offset;
        q.bytes -= left;
        q.dropped += q.current_lines;
        q.unreported_drops += q.current_lines;
        q.current.clear();
        q.offset = 0;
        q.retry_at = Clock::now() + std::chrono::seconds(1);
        return;
    }
}

void Writer::State::run() {
    // The writer never dies of a reader that went away.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        bool sync = false;
        std::uint64_t sync_to = 0;
        bool writable[2] = {false, false};
        bool timed = false;
        Clock::time_point next = Clock::time_point::max();
        {
            const std::lock_guard lock(mutex);
            if (stop) return;
            for (Capture& capture : added) captures.push_back(std::move(capture));
            added.clear();
            if (sync_asked != sync_done) {
                sync = true;
                sync_to = sync_asked;
            }
            notes_due(now, false);
            for (int s = 0; s < 2; ++s) {
                Queue& q = queues[s];
                if (q.gone || q.idle()) continue;
                if (now >= q.retry_at) {
                    writable[s] = true;
                } else {
                    next = std::min(next, q.retry_at);
                }
            }
            for (const Queue& q : queues) timed = timed || (!q.gone && q.repeats > 0);
            if (all_written()) changed.notify_all();
        }
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        for (const Capture& capture : captures) {
            fds.push_back({capture.read, POLLIN, 0});
            if (!capture.partial.empty()) {
                next = std::min(next, capture.partial_since + limits.partial_wait);
            }
        }
        const std::size_t first_queue = fds.size();
        for (int s = 0; s < 2; ++s) {
            fds.push_back({writable[s] ? queues[s].to.fd : -1, POLLOUT, 0});
        }
        int timeout = -1;
        if (sync) {
            timeout = 0;
        } else {
            if (timed) next = std::min(next, now + std::chrono::milliseconds(100));
            if (next != Clock::time_point::max()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000));
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            char drain[256];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        const auto after = Clock::now();
        for (std::size_t i = 0; i < captures.size(); ++i) {
            Capture& capture = captures[i];
            bool ended = false;
            if (sync || (ready > 0 && (fds[1 + i].revents & (POLLIN | POLLHUP)) != 0)) read_capture(capture, ended);
            if (!capture.partial.empty() && (sync || ended || after - capture.partial_since >= limits.partial_wait)) {
                pass_on(capture, capture.partial, after);
                capture.partial.clear();
            }
            if (ended) {
                ::close(capture.read);
                capture.read = -1;
            }
        }
        std::erase_if(captures, [](const Capture& capture) { return capture.read < 0; });
        for (int s = 0; s < 2; ++s) {
            const short revents = fds[first_queue + static_cast<std::size_t>(s)].revents;
            if (writable[s] && ready > 0 && (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
                write_queue(queues[s]);
            }
        }
        if (sync) {
            const std::lock_guard lock(mutex);
            notes_due(after, true);
            sync_done = sync_to;
            changed.notify_all();
        }
    }
}

Writer::Writer(int out_fd, int err_fd, Limits limits) : state_(std::make_unique<State>()) {
    state_->limits = limits;
    const int fds[2] = {out_fd, err_fd};
    for (int s = 0; s < 2; ++s) {
        Queue& q = state_->queues[s];
        q.to = open_destination(fds[s]);
        q.gone = q.to.fd < 0;
    }
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        state_->wake[0] = state_->wake[1] = -1;
    }
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

Writer::~Writer() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake_up();
    state_->thread.join();
    // A captured descriptor written after this would wait on a pipe nobody reads: it writes to
    // nowhere instead.
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto release = [nowhere](const Capture& capture) {
        if (nowhere >= 0) ::dup2(nowhere, capture.fd);
        ::close(capture.read);
    };
    for (const Capture& capture : state_->captures) release(capture);
    for (const Capture& capture : state_->added) release(capture);
    if (nowhere >= 0) ::close(nowhere);
    for (Queue& q : state_->queues) {
        if (q.to.fd >= 0) ::close(q.to.fd);
    }
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
}

void Writer::line(Stream stream, std::string_view text, bool each) {
    const std::lock_guard lock(state_->mutex);
    state_->admit(state_->queue(stream), text, Clock::now(), each);
}

bool Writer::capture(int fd, Stream stream) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // Room for bursts while the writer is busy elsewhere; the default size will do when refused.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 256 * 1024);
    if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || ::dup2(ends[1], fd) < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    ::close(ends[1]);
    {
        const std::lock_guard lock(state_->mutex);
        state_->added.push_back(Capture{fd, ends[0], stream, {}, {}});
    }
    state_->wake_up();
    return true;
}

bool Writer::drain(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::unique_lock lock(state_->mutex);
    const std::uint64_t asked = ++state_->sync_asked;
    lock.unlock();
    state_->wake_up();
    lock.lock();
    return state_->changed.wait_until(lock, deadline, [&] {
        return state_->sync_done >= asked && state_->all_written();
    });
}

Writer::Counts Writer::counts(Stream stream) const {
    const std::lock_guard lock(state_->mutex);
    const Queue& q = state_->queue(stream);
    return Counts{q.bytes, q.dropped, q.written, q.gone};
}

namespace {

std::atomic<Writer*> g_writer{nullptr};

}  // namespace

void start() {
    if (g_writer.load() != nullptr) return;
    // A descriptor the start was given closed would be taken by the first file opened.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Kept until the process ends: the last lines of a process that ends anywhere are written.
    auto* writer = new Writer(STDOUT_FILENO, STDERR_FILENO);
    writer->capture(STDOUT_FILENO, Stream::out);
    writer->capture(STDERR_FILENO, Stream::err);
    // The standard output is a pipe now: lines printed to it still leave line by line, as they
    // did on the terminal.
    if (terminal) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    g_writer.store(writer);
}

Writer* process_writer() { return g_writer.load(); }

void line(Stream stream, std::string_view text, bool each) {
    if (Writer* writer = g_writer.load()) {
        writer->line(stream, text, each);
        return;
    }
    std::string whole(text);
    whole += '\n';
    (void)write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, whole);
}

bool drain(std::chrono::milliseconds bound) {
    Writer* writer = g_writer.load();
    return writer == nullptr || writer->drain(bound);
}

}  // namespace quenby::output
