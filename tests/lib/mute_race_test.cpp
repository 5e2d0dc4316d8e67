// Mute and the microphone's level when a settings save (an import, on the blocking pool) meets
// the release of mute at the last call's end (the event sink clears the flag and gives the
// engine the level on the pool), or a change of mute: whichever takes the engine last, the
// engine ends with the level the flag and the settings call for. Both wait for the engine lock
// held by an engine operation (the hang-up whose callback released mute), in either order.
// Also built under ThreadSanitizer (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop_fixture.h"
#include "fake_shell.h"
#include "idle_engine.h"
#include "lib/phone_flags.h"
#include "lib/settings_apply.h"
#include "recording_engine.h"
#include "store/settings.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// The engine's microphone level, as the last set_levels left it.
class LevelEngine final : public IdleEngine {
public:
    std::optional<float> mic;

    void set_levels(float microphone, float) override { mic = microphone; }
};

// A thread that waits for the engine: when `first` it is given a real-time priority, so that of
// the threads waiting for the engine lock it takes it first when the lock is released, whatever
// order they came in (waiters of a mutex are woken by priority). This makes the order in which a
// save and a release of mute take the engine the test's choice rather than the scheduler's.
class Waiter {
public:
    Waiter(bool first, std::function<void()> work)
        : thread_([this, first, work = std::move(work)] {
              if (first) {
                  sched_param priority{};
                  priority.sched_priority = 1;
                  favoured_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
              }
              tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
              work();
          }) {}
    ~Waiter() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool favoured() const { return favoured_; }
    // Until the thread sleeps on a lock (a futex); false after 10 s.
    bool blocked() const {
        for (int i = 0; i < 2000; ++i) {
            if (const pid_t tid = tid_.load(); tid != 0) {
                std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
                std::string where;
                std::getline(wchan, where);
                if (where.find("futex") != std::string::npos) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> favoured_{false};
    std::thread thread_;
};

class MuteRace : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        auto owned = std::make_unique<LevelEngine>();
        engine = owned.get();
        store::Settings initial;
        initial.micVolume = kOldLevel;
        shell.app_state = std::make_unique<AppState>(initial, std::nullopt, std::move(owned));
        shell.with_window = false;
    }
    AppState& state() { return *shell.app_state; }

    static store::Settings saved(float mic) {
        store::Settings settings;
        settings.micVolume = mic;
        settings.runAtStartup = false;
        settings.handleLinks = false;
        return settings;
    }

    static constexpr float kOldLevel = 0.5f;
    static constexpr float kNewLevel = 0.8f;
    static constexpr int kRounds = 20;
    FakeShell shell;
    LevelEngine* engine = nullptr;
};

// A save of the settings reads the flag while mute is on and then waits for the engine; meanwhile
// the last call ends: the flag clears and the release of mute waits for the engine too, and takes
// it first. The engine must end with the saved level, never with 0 while the flag is off.
TEST_F(MuteRace, ASaveMeetingTheReleaseOfMuteLeavesTheMicrophoneOn) {
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        state().muted = true;
        std::optional<Waiter> save;
        std::optional<Waiter> release;
        {
            // The engine operation whose callback ends the last call.
            auto held = state().engine.lock();
            save.emplace(false, [&] { EXPECT_TRUE(apply_settings(shell, state(), saved(kNewLevel))); });
            ASSERT_TRUE(save->blocked());
            // What the sink does at the last call's end.
            EXPECT_TRUE(state().muted.exchange(false));
            release.emplace(true, [&] { EXPECT_TRUE(apply_mute_level(state())); });
            ASSERT_TRUE(release->blocked());
        }
        save->join();
        release->join();
        if (!release->favoured()) GTEST_SKIP() << "no right to give a thread a real-time priority";
        const auto engine_lock = state().engine.lock();
        EXPECT_FALSE(state().muted.load());
        if (engine->mic != kNewLevel) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "rounds whose microphone level was not the saved one with mute off";
}

// Mute goes off and its level, read from the settings, waits for the engine; meanwhile a save of
// a new level waits for the engine too, and takes it first. The engine must end with the new
// level, never the old one.
TEST_F(MuteRace, ASaveMeetingAChangeOfMuteLeavesTheSavedLevel) {
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            auto current = state().settings.lock();
            current->micVolume = kOldLevel;
        }
        state().muted = false;
        std::optional<Waiter> unmute;
        std::optional<Waiter> save;
        {
            auto held = state().engine.lock();
            unmute.emplace(false, [&] { EXPECT_TRUE(apply_mute_level(state())); });
            ASSERT_TRUE(unmute->blocked());
            save.emplace(true, [&] { EXPECT_TRUE(apply_settings(shell, state(), saved(kNewLevel))); });
            ASSERT_TRUE(save->blocked());
        }
        unmute->join();
        save->join();
        if (!save->favoured()) GTEST_SKIP() << "no right to give a thread a real-time priority";
        const auto engine_lock = state().engine.lock();
        if (engine->mic != kNewLevel) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "rounds whose microphone level was the old one";
}

}  // namespace
}  // namespace quenby::test
