// The writer of the process's lines against real pipes and terminals of the test's own: a stream
// that does not drain (a full pipe nobody reads, a terminal paused as Ctrl+S pauses it) never
// holds up a thread that writes, its queue stays within its bytes, the lines dropped are counted
// and the count is written once the stream drains, and a line repeated in a row is written once
// with its count.
#include "common/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quenby::output {
namespace {

using namespace std::chrono_literals;

// Reads what `fd` (non-blocking) holds now.
std::string read_now(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Reads `fd` until `done` holds for what was read, for at most `bound`.
template <class Done>
std::string read_until(int fd, Done done, std::chrono::milliseconds bound = 20s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done(text) && std::chrono::steady_clock::now() < end) {
        text += read_now(fd);
        std::this_thread::sleep_for(5ms);
    }
    return text;
}

// A pipe of the test's own: the writer writes into `write`, the test reads `read`.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        read = ends[0];
        write = ends[1];
        ::fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Fills the pipe until a write would wait; the bytes written.
    std::size_t fill() const {
        char name[32];
        std::snprintf(name, sizeof name, "/proc/self/fd/%d", write);
        const int filler = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::string block(4096, 'x');
        std::size_t filled = 0;
        for (;;) {
            const ssize_t n = ::write(filler, block.data(), block.size());
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        ::close(filler);
        return filled;
    }
};

// Runs `work` on a thread of its own: true when it ended within `bound`. A thread stuck for good
// is left behind (the test has failed by then).
bool ends_within(std::function<void()> work, std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(bound) == std::future_status::ready;
}

std::string numbered(int i) { return "line " + std::to_string(i) + " " + std::string(80, 'y'); }

TEST(OutputWriter, WritesEachLineInOrderWithItsTextAsItIs) {
    Pipe err;
    Writer writer(-1, err.write);
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        writer.line(Stream::err, numbered(i));
        expected += numbered(i) + "\n";
    }
    const std::string got = read_until(err.read, [&](const std::string& t) { return t.size() >= expected.size(); });
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_EQ(writer.counts(Stream::err).written_lines, 2000u);
    EXPECT_EQ(writer.counts(Stream::err).dropped, 0u);
}

// The streams that do not drain: a full pipe nobody reads, and a terminal paused with Ctrl+S
// (output stopped, as tcflow's TCOOFF does).
struct Stuck {
    const char* name;
    bool terminal;
};

class StuckStream : public testing::TestWithParam<Stuck> {};

TEST_P(StuckStream, NeverHoldsUpAWriterAndStaysWithinItsBytes) {
    Pipe pipe;
    int master = -1;
    int terminal = -1;
    int destination = pipe.write;
    if (GetParam().terminal) {
        ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);
        destination = terminal;
    } else {
        pipe.fill();
    }
    Limits limits;
    limits.queue_bytes = 64 * 1024;
    auto writer = std::make_shared<Writer>(-1, destination, limits);
    constexpr int kLines = 200000;  // some 18 MB
    // Several threads at once, as the web engine's, the stack's and the audio thread do.
    const bool ended = ends_within(
        [writer] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([writer, t] {
                    for (int i = t; i < kLines; i += 4) writer->line(Stream::err, numbered(i));
                });
            }
            for (auto& thread : threads) thread.join();
        },
        60s);
    ASSERT_TRUE(ended) << "a thread that writes a line waited for the stream";
    const Writer::Counts counts = writer->counts(Stream::err);
    EXPECT_LE(counts.queued_bytes, limits.queue_bytes);
    EXPECT_GT(counts.dropped, static_cast<std::uint64_t>(kLines) - limits.queue_bytes / 80);
    // Nothing was written whole: the stream took nothing.
    EXPECT_LE(counts.written_lines, 1u);
    // A drain gives up after its bound.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer->drain(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    writer.reset();
    if (master >= 0) ::close(master);
    if (terminal >= 0) ::close(terminal);
}

INSTANTIATE_TEST_SUITE_P(Streams, StuckStream,
                         testing::Values(Stuck{"full_pipe", false}, Stuck{"paused_terminal", true}),
                         [](const testing::TestParamInfo<Stuck>& param) { return std::string(param.param.name); });

TEST(OutputWriter, CountsTheLinesItDroppedAndSaysSoOnceTheStreamDrains) {
    Pipe err;
    const std::size_t filled = err.fill();
    Limits limits;
    limits.queue_bytes = 16 * 1024;
    Writer writer(-1, err.write, limits);
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i) writer.line(Stream::err, numbered(i));
    const std::uint64_t dropped = writer.counts(Stream::err).dropped;
    ASSERT_GT(dropped, 0u);

    // The stream drains: the lines kept come first, then the count of the dropped ones.
    const std::string note = dropped_note(dropped);
    std::string got = read_until(err.read, [&](const std::string& t) { return t.find(note) != std::string::npos; });
    ASSERT_NE(got.find(note), std::string::npos) << got.substr(got.size() > 2000 ? got.size() - 2000 : 0);
    got.erase(0, filled);
    // A line after the drop is written after the note.
    writer.line(Stream::err, "after the drop");
    got += read_until(err.read, [](const std::string& t) { return t.find("after the drop\n") != std::string::npos; });

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < got.size();) {
        const std::size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(got.substr(at, end - at));
        at = end + 1;
    }
    // The kept lines, in order from the first, then the note, then the next line.
    ASSERT_GE(lines.size(), 3u);
    const std::size_t kept = lines.size() - 2;
    for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[i], numbered(static_cast<int>(i)));
    EXPECT_EQ(lines[kept], note);
    EXPECT_EQ(lines[kept + 1], "after the drop");
    EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kLines));
}

TEST(OutputWriter, WritesARepeatedLineOnceWithItsCount) {
    struct Case {
        const char* name;
        int repeats;
        bool followed;  // by another line, which brings the count; else it comes once the repeats stop
    };
    for (const Case& c : {Case{"followed", 10000, true}, Case{"quiet", 500, false}, Case{"once", 1, true}}) {
        SCOPED_TRACE(c.name);
        Pipe err;
        Limits limits;
        // A run followed by another line is counted whole, however slowly it comes.
        limits.repeat_quiet = c.followed ? std::chrono::milliseconds(std::chrono::hours(1)) : 1000ms;
        limits.repeat_report_every = std::chrono::hours(1);
        Writer writer(-1, err.write, limits);
        const std::string line = "warning: Had to discard a playback frame (your application is buggy and/or got xruns)";
        writer.line(Stream::err, "before");
        writer.line(Stream::err, line);
        const std::string head = "before\n" + line + "\n";
        std::string got;
        if (!c.followed) {
            // The writer has written all it had and sleeps with nothing to time when the repeats
            // come: they alone must get their count out.
            got = read_until(err.read, [&](const std::string& t) { return t.size() >= head.size(); });
            std::this_thread::sleep_for(200ms);
        }
        for (int i = 0; i < c.repeats; ++i) writer.line(Stream::err, line);
        if (c.followed) writer.line(Stream::err, "after");
        if (c.followed) {
            const std::string expected = head + repeated_note(static_cast<std::uint64_t>(c.repeats)) + "\nafter\n";
            EXPECT_EQ(read_until(err.read, [&](const std::string& t) { return t.size() >= expected.size(); }), expected);
        } else {
            // Counted once no repeat has come for a while: a pause of the writing thread longer than
            // that splits the count, which still adds up.
            std::uint64_t counted = 0;
            got += read_until(err.read, [&](std::string t) {
                t.insert(0, got);
                counted = 0;
                const std::regex note("the line above was repeated (\\d+) more times\n");
                for (auto it = std::sregex_iterator(t.begin(), t.end(), note); it != std::sregex_iterator(); ++it) {
                    counted += std::stoull((*it)[1].str());
                }
                return counted >= static_cast<std::uint64_t>(c.repeats);
            });
            EXPECT_EQ(counted, static_cast<std::uint64_t>(c.repeats));
            ASSERT_GE(got.size(), head.size());
            EXPECT_EQ(got.substr(0, head.size()), head);
            EXPECT_EQ(got.find(line, head.size()), std::string::npos) << "the line itself is written once";
        }
        EXPECT_EQ(writer.counts(Stream::err).dropped, 0u);
    }
}

TEST(OutputWriter, WritesALineAgainThatComesOnlyLaterOrIsNewsEachTime) {
    // The same line a while later is written again; and an event of the application's own (the
    // page's renderer ended once more) is written each time, however soon it comes again.
    Pipe err;
    Limits limits;
    limits.repeat_quiet = 100ms;
    Writer writer(-1, err.write, limits);
    const std::string later = "ALSA lib pcm.c:8570:(snd_pcm_recover) underrun occurred";
    for (int i = 0; i < 2; ++i) {
        writer.line(Stream::err, later);
        std::this_thread::sleep_for(300ms);
    }
    const std::string news = "the page's renderer was killed (exit code 9): loading the page again";
    for (int i = 0; i < 3; ++i) writer.line(Stream::err, news, true);
    writer.line(Stream::err, news);
    writer.line(Stream::err, news);
    const std::string expected = later + "\n" + later + "\n" + news + "\n" + news + "\n" + news + "\n" + news + "\n" +
                                 repeated_note(1) + "\n";
    EXPECT_EQ(read_until(err.read, [&](const std::string& t) { return t.size() >= expected.size(); }), expected);
}

TEST(OutputWriter, ADescriptorItCapturesNeverHoldsUpWhoWritesThere) {
    Pipe err;
    err.fill();
    Writer writer(-1, err.write);
    // A descriptor of the test's own stands in for the standard error a library writes to.
    const int library = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(library, 0);
    ASSERT_TRUE(writer.capture(library, Stream::err));
    const bool ended = ends_within(
        [library] {
            const std::string text = numbered(0) + "\n";
            for (int i = 0; i < 100000; ++i) {
                if (::write(library, text.data(), text.size()) < 0) return;
            }
        },
        60s);
    ASSERT_TRUE(ended) << "a write to the captured descriptor waited for the stream";
    ::close(library);
}

TEST(OutputWriter, PassesOnCapturedLinesWhole) {
    Pipe out;
    Writer writer(out.write, -1);
    const int library = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(writer.capture(library, Stream::out));
    // A line written in pieces, and one without its line end at the end.
    for (const char* piece : {"hel", "lo\nwor", "ld\n", "no end"}) {
        ASSERT_GT(::write(library, piece, std::strlen(piece)), 0);
        std::this_thread::sleep_for(20ms);
    }
    const std::string got = read_until(out.read, [](const std::string& t) { return t.find("no end\n") != std::string::npos; });
    EXPECT_EQ(got, "hello\nworld\nno end\n");
    ::close(library);
}

TEST(OutputWriter, AStreamWhoseReaderIsGoneCostsNothing) {
    Pipe err;
    ::close(err.read);
    err.read = -1;
    Writer writer(-1, err.write);
    for (int i = 0; i < 1000; ++i) writer.line(Stream::err, numbered(i));
    // SIGPIPE keeps its default here: the writer must not raise it.
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_TRUE(writer.counts(Stream::err).gone);
    EXPECT_EQ(writer.counts(Stream::err).queued_bytes, 0u);
}

TEST(OutputWriter, KeepsTheStreamsApart) {
    Pipe out;
    Pipe err;
    err.fill();
    // The standard error takes a little now and then nothing more (it looks ready, but not for
    // all there is); the standard output goes on.
    char room[8192];
    ASSERT_EQ(::read(err.read, room, sizeof room), static_cast<ssize_t>(sizeof room));
    Writer writer(out.write, err.write);
    for (int i = 0; i < 1000; ++i) writer.line(Stream::err, numbered(i));
    writer.line(Stream::out, "to the output");
    EXPECT_EQ(read_until(out.read, [](const std::string& t) { return !t.empty() && t.back() == '\n'; }), "to the output\n");
}

}  // namespace
}  // namespace quenby::output
