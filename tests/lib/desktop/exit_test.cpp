// The exit after the event loop: the engine's shutdown, the tasks of the blocking pool and the
// close-down, with an engine that stops, one that stops slowly and one that never stops; and the
// bound on the toolkit's teardown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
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
class StoppingEngine final : public sip::SipEngine {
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
    Status register_account(const store::AccountConfig&) override { return {}; }
    Status unregister(const std::string&) override { return {}; }
    Status set_default_account(const std::string&) override { return {}; }
    Result<std::uint32_t> make_call(const std::string&) override { return 1u; }
    Status answer(int) override { return {}; }
    Status hangup(int) override { return {}; }
    Status set_hold(int, bool) override { return {}; }
    Status send_dtmf(int, const std::string&) override { return {}; }
    void set_dnd_mode(bool) override {}
    void set_auto_answer_mode(bool) override {}
    Status blind_transfer(int, const std::string&) override { return {}; }
    Status transfer_to_call(int, int) override { return {}; }
    Status set_conference(bool) override { return {}; }
    Status start_recording(const std::string&) override { return {}; }
    void stop_recording() override {}
    void set_presence_contacts(const std::vector<std::string>&) override {}
    Status send_message(const std::string&, const std::string&) override { return {}; }
    Status set_ringtone(const std::optional<std::string>&) override { return {}; }
    void set_ice(bool) override {}
    Status set_stun_server(const std::string&) override { return {}; }
    std::vector<sip::CodecInfo> list_codecs() override { return {}; }
    Status set_codecs(const std::vector<std::string>&) override { return {}; }
    std::vector<sip::AudioDevice> list_audio_devices() override { return {}; }
    Status set_audio_devices(const std::optional<std::string>&, const std::optional<std::string>&) override {
        return {};
    }
    Status set_ring_device(const std::optional<std::string>&) override { return {}; }
    void set_levels(float, float) override {}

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
// its lock held; the tasks then end and the page closes down; the exit returns and says nothing.
TEST_F(Exit, AnEngineThatStopsIsWaitedForAndTheExitGoesOnAsUsual) {
    for (const auto delay : {0ms, 1500ms}) {
        SCOPED_TRACE(delay.count());
        auto engine = std::make_unique<StoppingEngine>(delay);
        StoppingEngine& stopping = *engine;
        ExitShell shell(std::move(engine));
        std::vector<std::string> steps;
        std::mutex steps_mutex;
        save_settings_on_pool(shell, steps, steps_mutex);

        testing::internal::CaptureStderr();
        shell.finish_exit(
            0,
            [&] {
                shut_down_engine(shell.state());
                // The lock was held for the shutdown and is free again.
                EXPECT_FALSE(shell.state()->engine.lock().poisoned());
                const std::lock_guard lock(steps_mutex);
                steps.push_back("engine stopped");
            },
            [&] {
                const std::lock_guard lock(steps_mutex);
                steps.push_back("closed down");
            });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(stopping.shutdowns, 1);
        // The task saved before the close-down; whether before or after the engine stopped
        // depends on the delay.
        ASSERT_EQ(steps.size(), 3u);
        EXPECT_EQ(steps.back(), "closed down");
        expect_saved_settings();
        // Nothing runs once the exit is over.
        bool ran = false;
        shell.run_blocking([&ran] { ran = true; });
        EXPECT_FALSE(ran);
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
