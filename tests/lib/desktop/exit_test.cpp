// The exit after the event loop: the engine's shutdown, the tasks of the blocking pool and the
// close-down, with an engine that stops, one that stops slowly and one that never stops; the
// bound on the whole exit, whatever hangs, a standard output nobody reads among them; and the
// bound on the toolkit's teardown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "idle_engine.h"
#include "lib/desktop/qt_shell.h"
#include "lib/desktop/shell_core.h"
#include "lib/state_access.h"
#include "state/app_state.h"
#include "store/settings.h"

namespace quenby::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An engine whose shutdown takes `delay`, or never returns without one. Every other operation
// does nothing.
class StoppingEngine final : public test::IdleEngine {
public:
    explicit StoppingEngine(std::optional<std::chrono::milliseconds> delay) : delay_(delay) {}

    std::atomic<int> shutdowns{0};

    void shutdown() override {
        ++shutdowns;
        if (delay_) {
            std::this_thread::sleep_for(*delay_);
            return;
        }
        std::promise<void> never;
        never.get_future().wait();
    }

private:
    std::optional<std::chrono::milliseconds> delay_;
};

// A shell without a window or page around a state with the given engine.
class ExitShell final : public ShellCore {
public:
    explicit ExitShell(std::unique_ptr<sip::SipEngine> engine)
        : state_(store::Settings{}, std::nullopt, std::move(engine)) {}
    MainWindow* main_window() override { return nullptr; }
    AppState* state() override { return &state_; }

protected:
    void dispatch(std::string_view, std::string_view, std::function<void(bool, std::string)>) override {}
    std::optional<std::string> show_file_dialog(const FileDialog&) override { return std::nullopt; }
    void end_network_work() override {}

private:
    AppState state_;
};

class Exit : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "exit_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // A death test's child runs the test again from the start: it takes its parent's folder.
        if (const char* parent = std::getenv(kDataVariable)) {
            data_path_ = parent;
        } else {
            ASSERT_TRUE(data_.isValid());
            data_path_ = data_.path().toStdString();
            ::setenv(kDataVariable, data_path_.c_str(), 1);
        }
        ::setenv("XDG_DATA_HOME", data_path_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(kDataVariable); }

    std::filesystem::path file(const char* name) const { return std::filesystem::path(data_path_) / name; }

    // A task that saves the settings a moment after the exit has begun, as an import in flight
    // does, and writes down when it is done.
    static void save_settings_on_pool(ShellCore& shell, std::vector<std::string>& steps, std::mutex& steps_mutex) {
        shell.run_blocking([&steps, &steps_mutex] {
            std::this_thread::sleep_for(300ms);
            store::Settings settings;
            settings.alwaysOnTop = true;
            settings.stunServer = "stun.example.org";
            (void)store::save_settings(settings);
            const std::lock_guard lock(steps_mutex);
            steps.push_back("settings saved");
        });
    }

    // In a death test's child: a process still running after `bound` (an exit that hangs) ends
    // with code 99 and says so, so that the test fails at once instead of hanging. Nothing here
    // uses a stream or the exit under test.
    static void arm_watchdog(std::chrono::milliseconds bound = 30s) {
        std::thread([bound] {
            std::this_thread::sleep_for(bound);
            static constexpr char kLine[] = "the process still ran\n";
            (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
            ::_exit(99);
        }).detach();
    }

    static void expect_saved_settings() {
        const store::Settings saved = store::load_settings();
        EXPECT_TRUE(saved.alwaysOnTop);
        EXPECT_EQ(saved.stunServer, "stun.example.org");
    }

    static constexpr const char* kDataVariable = "QUENBY_EXIT_TEST_DATA";
    QTemporaryDir data_;
    std::string data_path_;
};

// An engine that stops, at once or only after a while well within the bound, is waited for with
// its lock held; the tasks then end and the page closes down; the exit returns and says nothing,
// and the process then ends as the application's does, with the exit's code. (In a process of
// its own: the exit's bound stays armed once the exit has returned.)
TEST_F(Exit, AnEngineThatStopsIsWaitedForAndTheExitGoesOnAsUsual) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto delay : {0ms, 1500ms}) {
        SCOPED_TRACE(delay.count());
        const auto started = Clock::now();
        EXPECT_EXIT(
            {
                arm_watchdog();
                auto engine = std::make_unique<StoppingEngine>(delay);
                StoppingEngine& stopping = *engine;
                ExitShell shell(std::move(engine));
                std::vector<std::string> steps;
                std::mutex steps_mutex;
                save_settings_on_pool(shell, steps, steps_mutex);
                shell.finish_exit(
                    5,
                    [&] {
                        shut_down_engine(shell.state());
                        // The lock was held for the shutdown and is free again.
                        const bool free = !shell.state()->engine.lock().poisoned();
                        const std::lock_guard lock(steps_mutex);
                        steps.push_back(free ? "engine stopped" : "engine lock poisoned");
                    },
                    [&] {
                        const std::lock_guard lock(steps_mutex);
                        steps.push_back("closed down");
                    });
                // Nothing runs once the exit is over.
                bool ran = false;
                shell.run_blocking([&ran] { ran = true; });
                // The steps in their order, the shutdowns and whether work still ran, as lines.
                std::string report;
                for (const auto& step : steps) report += step + "\n";
                report += std::to_string(stopping.shutdowns) + " shutdown\n";
                report += ran ? "work ran after the exit\n" : "nothing ran after the exit\n";
                std::fputs(report.c_str(), stderr);
                end_process_within(5, kTeardownBound);
                std::exit(5);
            },
            // The task saved before the close-down; whether before or after the engine stopped
            // depends on the delay.
            testing::ExitedWithCode(5),
            "^(settings saved\nengine stopped|engine stopped\nsettings saved)\nclosed down\n1 shutdown\n"
            "nothing ran after the exit\n$");
        EXPECT_LT(Clock::now() - started, ExitBounds{}.whole());
        expect_saved_settings();
        std::filesystem::remove(file("org.quenby.softphone/settings.json"));
    }
}

// An engine whose shutdown never returns, with the engine lock held, while one task waits for
// that lock (as an import applying its settings does) and another saves the settings: after the
// engine's bound the exit goes on without it, the saving task ends, the one waiting for the
// engine gets the tasks' bound and no more, the page is closed down, one line says why, and the
// process ends with the exit's code.
TEST_F(Exit, AnEngineThatNeverStopsIsLeftBehindAndTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path closed = file("closed-down");
    const auto started = Clock::now();
    EXPECT_EXIT(
        {
            auto engine = std::make_unique<StoppingEngine>(std::nullopt);
            StoppingEngine& stuck = *engine;
            ExitShell shell(std::move(engine));
            std::vector<std::string> steps;
            std::mutex steps_mutex;
            save_settings_on_pool(shell, steps, steps_mutex);
            shell.run_blocking([&] {
                while (stuck.shutdowns == 0) std::this_thread::sleep_for(10ms);
                (void)lock_engine(*shell.state(), [&](sip::SipEngine&) -> Status {
                    const std::lock_guard lock(steps_mutex);
                    steps.push_back("engine taken");
                    return {};
                });
            });
            shell.finish_exit(
                7, [&shell] { shut_down_engine(shell.state()); },
                [&] {
                    const std::lock_guard lock(steps_mutex);
                    std::ofstream(closed) << steps.size() << ": " << (steps.empty() ? "nothing" : steps.front());
                });
            std::fputs("the exit returned\n", stderr);
            std::exit(1);
        },
        testing::ExitedWithCode(7), "^the SIP engine did not stop in time; Quenby ends without it\n$");
    const auto took = Clock::now() - started;
    EXPECT_GE(took, kEngineStopBound + kTaskEndBound);
    // The bounds and a generous margin for starting the test's own child process.
    EXPECT_LT(took, kEngineStopBound + kTaskEndBound + 10s);
    std::ifstream marker(closed);
    std::string closed_after;
    std::getline(marker, closed_after);
    EXPECT_EQ(closed_after, "1: settings saved") << "the page closed down after the saving task, alone";
    expect_saved_settings();
}

// Small bounds, so that a case takes seconds: the whole exit gets 2.5 s.
constexpr ExitBounds kShortBounds{1000ms, 500ms, 1000ms};

// A task or function that never returns.
void wait_for_ever() {
    std::promise<void> never;
    never.get_future().wait();
}

// Whatever hangs after the engine's bound (a task of the blocking pool when the engine stopped
// in time, the close-down, or the close-down after an engine that never stopped), the process
// ends with the exit's code once the whole exit's bound has passed, and says so; a task that
// did end saved the settings first.
TEST_F(Exit, WhateverHangsTheProcessEndsWithinTheWholeBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool engine_stops;
        bool task_hangs;
        bool close_down_hangs;
        const char* lines;
    };
    const Case cases[] = {
        {"the close-down hangs", true, false, true, "^the exit did not finish in time; Quenby ends at once\n$"},
        {"a task hangs", true, true, false, "^the exit did not finish in time; Quenby ends at once\n$"},
        {"the engine and then the close-down hang", false, false, true,
         "^the SIP engine did not stop in time; Quenby ends without it\n"
         "the exit did not finish in time; Quenby ends at once\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        EXPECT_EXIT(
            {
                arm_watchdog(kShortBounds.whole() + 15s);
                ExitShell shell(std::make_unique<StoppingEngine>(
                    c.engine_stops ? std::optional<std::chrono::milliseconds>(0ms) : std::nullopt));
                std::vector<std::string> steps;
                std::mutex steps_mutex;
                save_settings_on_pool(shell, steps, steps_mutex);
                if (c.task_hangs) shell.run_blocking(wait_for_ever);
                shell.finish_exit(
                    6, [&shell] { shut_down_engine(shell.state()); },
                    [&] {
                        if (c.close_down_hangs) wait_for_ever();
                    },
                    kShortBounds);
                std::fputs("the exit returned\n", stderr);
                std::exit(1);
            },
            testing::ExitedWithCode(6), c.lines);
        const auto took = Clock::now() - started;
        EXPECT_GE(took, kShortBounds.whole());
        // The bound and a generous margin for starting the test's own child process.
        EXPECT_LT(took, kShortBounds.whole() + 10s);
        expect_saved_settings();
        std::filesystem::remove(file("org.quenby.softphone/settings.json"));
    }
}

// In a death test's child, where a failed assertion goes unseen: a step that fails ends it with
// code 98 and says which.
void require(bool done, const char* what) {
    if (done) return;
    std::fprintf(stderr, "could not %s\n", what);
    ::_exit(98);
}

// Makes `descriptor` a pipe that is full and that nobody reads: its read end stays open and
// unread for the rest of the process, its write end blocks.
void full_pipe_onto(int descriptor) {
    int ends[2];
    require(::pipe(ends) == 0, "make a pipe");
    require(::fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0, "make the pipe's write end non-blocking");
    const std::string page(4096, 'x');
    while (::write(ends[1], page.data(), page.size()) > 0) {
    }
    require(errno == EAGAIN, "fill the pipe");
    require(::fcntl(ends[1], F_SETFL, 0) == 0, "make the pipe's write end blocking again");
    require(::dup2(ends[1], descriptor) == descriptor, "put the pipe in place");
    ::close(ends[1]);
}

// Makes the standard output a pipe that is full and that nobody reads, as pjsua's log can find
// it, and starts a thread that writes to it: the thread stays inside the stream for good,
// holding its lock, with its buffer full.
void stick_standard_output() {
    full_pipe_onto(STDOUT_FILENO);
    std::thread([] {
        const std::string log(65536, 'l');
        std::fputs(log.c_str(), stdout);
        std::fflush(stdout);
    }).detach();
    // Until the thread holds the stream's lock, which it then never gives back.
    while (::ftrylockfile(stdout) == 0) {
        ::funlockfile(stdout);
        std::this_thread::sleep_for(1ms);
    }
}

// With the standard output a full pipe nobody reads and a thread stuck inside it, the process
// still ends with the exit's code and its line: when the engine never stops, at once after the
// tasks and the close-down; when everything stops, the exit returns and the process ends as the
// application's does (its final flush of the stream waits for ever, so the teardown's bound
// ends it).
TEST_F(Exit, AStandardOutputNobodyReadsKeepsNoExitWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool engine_stops;
        const char* lines;
    };
    const Case cases[] = {
        {"the engine never stops", false, "^the SIP engine did not stop in time; Quenby ends without it\n$"},
        {"everything stops", true, "^the exit returned\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        EXPECT_EXIT(
            {
                arm_watchdog(kShortBounds.whole() + 15s);
                stick_standard_output();
                ExitShell shell(std::make_unique<StoppingEngine>(
                    c.engine_stops ? std::optional<std::chrono::milliseconds>(0ms) : std::nullopt));
                shell.finish_exit(
                    4, [&shell] { shut_down_engine(shell.state()); }, [] {}, kShortBounds);
                std::fputs("the exit returned\n", stderr);
                end_process_within(4, 500ms);
                std::exit(4);
            },
            testing::ExitedWithCode(4), c.lines);
        const auto took = Clock::now() - started;
        EXPECT_LT(took, kShortBounds.whole() + 10s);
        if (!c.engine_stops) {
            EXPECT_GE(took, kShortBounds.engine);
        }
    }
}

// Makes the standard error a pipe that is full and that nobody reads (a terminal's pager left
// unscrolled); answers a descriptor of the standard error as it was, for the test's own words.
int fill_standard_error() {
    const int saved = ::dup(STDERR_FILENO);
    require(saved >= 0, "keep the standard error");
    full_pipe_onto(STDERR_FILENO);
    return saved;
}

// With the standard error a full pipe nobody reads, the lines of the exit are written only as
// far as they fit, and the process still ends with the exit's code within its bound: with an
// engine that never stops (its line), and with the close-down hanging after it (the bound's
// line too, from its own thread).
TEST_F(Exit, AStandardErrorNobodyReadsKeepsNoExitWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool close_down_hangs : {false, true}) {
        SCOPED_TRACE(close_down_hangs ? "the close-down hangs" : "the engine never stops");
        const auto started = Clock::now();
        EXPECT_EXIT(
            {
                const int words = fill_standard_error();
                // A process still running well after the bound says so where the test reads it.
                std::thread([words] {
                    std::this_thread::sleep_for(kShortBounds.whole() + 15s);
                    static constexpr char kLine[] = "the process still ran\n";
                    (void)!::write(words, kLine, sizeof kLine - 1);
                    ::_exit(99);
                }).detach();
                ExitShell shell(std::make_unique<StoppingEngine>(std::nullopt));
                shell.finish_exit(
                    5, [&shell] { shut_down_engine(shell.state()); },
                    [&] {
                        if (close_down_hangs) wait_for_ever();
                    },
                    kShortBounds);
                static constexpr char kReturned[] = "the exit returned\n";
                (void)!::write(words, kReturned, sizeof kReturned - 1);
                std::exit(1);
            },
            testing::ExitedWithCode(5), "^$");
        const auto took = Clock::now() - started;
        EXPECT_GE(took, kShortBounds.engine);
        EXPECT_LT(took, kShortBounds.whole() + 10s);
    }
}

// Once bounded, the process ends with the given code when the bound passes, however the rest of
// the teardown waits (here for a pool task that never ends, as Qt Network's host lookups wait
// for a silent name server).
TEST_F(Exit, TheTeardownEndsTheProcessWhenItsBoundPasses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = Clock::now();
    EXPECT_EXIT(
        {
            QThreadPool lookups;
            lookups.start([] {
                std::promise<void> never;
                never.get_future().wait();
            });
            std::fputs("teardown\n", stderr);
            end_process_within(3, 500ms);
            lookups.waitForDone();
            std::exit(1);
        },
        testing::ExitedWithCode(3), "^teardown\n$");
    EXPECT_LT(Clock::now() - started, 500ms + 10s);
}

}  // namespace
}  // namespace quenby::desktop
