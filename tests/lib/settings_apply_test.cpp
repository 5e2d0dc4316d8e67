// How a new Settings value takes effect: the six steps, in order, and where a failure stops them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop_fixture.h"
#include "fake_shell.h"
#include "lib/link_handlers.h"
#include "lib/settings_apply.h"
#include "recording_engine.h"
#include "store/settings.h"

namespace quenby::test {
namespace {

using Calls = std::vector<std::string>;

// Each SetUp builds a fresh FakeShell whose AppState owns a RecordingEngine. engine is a raw
// pointer into that state and is valid only while shell_ holds it.
class ApplySettings : public DesktopTest {
public:
    void SetUp() override {
        DesktopTest::SetUp();
        auto owned = std::make_unique<RecordingEngine>();
        engine = owned.get();
        shell_ = std::make_unique<FakeShell>();
        shell_->app_state = std::make_unique<AppState>(store::Settings{}, std::nullopt, std::move(owned));
    }
    // shell_ is dropped before DesktopTest's own teardown runs. The failure table calls TearDown
    // and SetUp for each case so that every case starts from a fresh state and engine.
    void TearDown() override {
        shell_.reset();
        DesktopTest::TearDown();
    }
    AppState& state() { return *shell_->app_state; }
    FakeShell& shell() { return *shell_; }
    void block_data() { block_data_folder(); }
    fs::path config_folder() const { return config(); }
    fs::path registry() const { return registry_file(); }

    // The value most tests apply. Its levels reach the engine as "set_levels(2,0.5)", its STUN
    // server as "set_stun_server(stun.example.org)".
    static store::Settings wanted() {
        store::Settings s;
        s.alwaysOnTop = true;
        s.runAtStartup = true;
        s.handleLinks = true;
        s.micVolume = 2.0f;
        s.speakerVolume = 0.5f;
        s.stunServer = "stun.example.org";
        return s;
    }
    // Copies the settings out under their lock. It is not called while that lock is poisoned (see
    // the check at the failure table).
    store::Settings current() { return *state().settings.lock(); }

    std::unique_ptr<FakeShell> shell_;
    RecordingEngine* engine = nullptr;
};

// With presence on and the stored contact "100", the presence list sent is "100". The failure
// table, with presence off, expects "set_presence_contacts()" instead.
TEST_F(ApplySettings, EveryStepTakesEffectInOrder) {
    ASSERT_TRUE(store::save_contacts({{"Ann", "100"}}));
    auto s = wanted();
    s.presence = true;
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    EXPECT_EQ(store::load_settings(), s);
    EXPECT_EQ(current(), s);
    EXPECT_EQ(shell().window.calls(), Calls{"always_on_top(true)"});
    EXPECT_TRUE(start_at_login_enabled());
    EXPECT_TRUE(is_link_handler_registered());
    EXPECT_EQ(engine->calls, (Calls{"set_presence_contacts(100)", "set_ice(false)", "set_codecs()",
                                    "set_stun_server(stun.example.org)", "set_levels(2,0.5)", "set_ringtone(null)",
                                    "set_ring_device(null)", "set_audio_devices(null,null)"}));
}

// Each case arranges one failure and records which effects remain: the saved file, the in-memory
// settings, the window, the start-at-login file, the link handlers, and the engine calls made
// before the run stopped. Read down the rows, the flags turn on in the order the steps run.
TEST_F(ApplySettings, AFailureEndsTheRunAndKeepsWhatWasDone) {
    struct Case {
        const char* name;
        void (*arrange)(ApplySettings&);
        std::string answer;  // its beginning
        bool saved, current, window, startup, links;
        Calls engine;
    };
    // The eight engine calls of a full run. A refused call ends the run after itself: a refused
    // STUN server (index 3) keeps the first four, a refused ringtone (index 5) the first six.
    const Calls all_engine = {"set_presence_contacts()", "set_ice(false)", "set_codecs()", "set_stun_server(stun.example.org)",
                              "set_levels(2,0.5)", "set_ringtone(null)", "set_ring_device(null)",
                              "set_audio_devices(null,null)"};
    const Case cases[] = {
        {"settings file not writable", [](ApplySettings& t) { t.block_data(); }, "", false, false, false,
         false, false, {}},
        {"settings lock poisoned", [](ApplySettings& t) { poison(t.state().settings); },
         "poisoned lock: another task failed inside", true, false, false, false, false, {}},
        {"start at login cannot change",
         [](ApplySettings& t) { write(t.config_folder() / "autostart", "not a folder"); },
         "Could not change the startup setting: ", true, true, true, false, false, {}},
        {"link handlers cannot change", [](ApplySettings& t) { write(t.registry(), "corrupt"); },
         "Could not change the link handler setting: The configuration registry database is corrupt. (os error 1009)",
         true, true, true, true, false, {}},
        {"engine lock poisoned", [](ApplySettings& t) { poison(t.state().engine); }, "SIP engine is unavailable", true,
         true, true, true, true, {}},
        {"engine refuses the STUN server",
         [](ApplySettings& t) { t.engine->fail["set_stun_server"] = "Could not set the STUN server: bad"; },
         "Could not set the STUN server: bad", true, true, true, true, true,
         {all_engine[0], all_engine[1], all_engine[2], all_engine[3]}},
        {"engine refuses the ringtone", [](ApplySettings& t) { t.engine->fail["set_ringtone"] = "Invalid ringtone path"; },
         "Invalid ringtone path", true, true, true, true, true,
         {all_engine[0], all_engine[1], all_engine[2], all_engine[3], all_engine[4], all_engine[5]}},
    };
    // TearDown and SetUp rebuild the fixture, so an earlier case's poisoned lock or failing engine
    // does not leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        auto status = apply_settings(shell(), state(), wanted());
        ASSERT_FALSE(status.ok());
        // An empty expected answer only requires some error text, since the text for an unwritable
        // settings file is not fixed here.
        if (c.answer.empty()) {
            EXPECT_FALSE(status.error().empty());
        } else {
            EXPECT_TRUE(status.error().starts_with(c.answer)) << status.error();
        }
        EXPECT_EQ(store::load_settings() == wanted(), c.saved);
        // current() reads through the settings lock, which this case has poisoned, so the
        // in-memory check is left out for it.
        if (std::string(c.name) != "settings lock poisoned") {
            EXPECT_EQ(current() == wanted(), c.current);
        }
        // The window step counts as done when any window call was recorded.
        EXPECT_EQ(!shell().window.calls().empty(), c.window);
        EXPECT_EQ(fs::exists(autostart_file()), c.startup);
        EXPECT_EQ(is_link_handler_registered(), c.links);
        EXPECT_EQ(engine->calls, c.engine);
    }
}

TEST_F(ApplySettings, WithoutAWindowTheLaterStepsStillRun) {
    shell().with_window = false;
    ASSERT_TRUE(apply_settings(shell(), state(), wanted()));
    EXPECT_TRUE(start_at_login_enabled());
    EXPECT_TRUE(is_link_handler_registered());
    EXPECT_FALSE(engine->calls.empty());
}

// When the system already matches, nothing is written. Applying handleLinks true a second time
// must leave the registry file's write time and text unchanged.
TEST_F(ApplySettings, NothingIsWrittenWhereTheSystemAlreadyAgrees) {
    auto s = wanted();
    s.runAtStartup = false;
    s.handleLinks = false;
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    EXPECT_FALSE(fs::exists(registry_file())) << "the registration test only reads";
    EXPECT_FALSE(fs::exists(autostart_file()));

    s.handleLinks = true;
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    const auto registered = fs::last_write_time(registry_file());
    const auto text = read(registry_file());
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    EXPECT_EQ(fs::last_write_time(registry_file()), registered);
    EXPECT_EQ(read(registry_file()), text);

    s.handleLinks = false;
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    EXPECT_FALSE(is_link_handler_registered());
    EXPECT_FALSE(fs::exists(links_desktop_file()));
}

// set_levels is the fifth engine call (index 4). While muted the microphone goes to the engine as
// 0, and the speaker keeps 0.5.
TEST_F(ApplySettings, MutedKeepsTheMicrophoneAtZero) {
    state().muted = true;
    ASSERT_TRUE(apply_settings(shell(), state(), wanted()));
    EXPECT_EQ(engine->calls[4], "set_levels(0,0.5)");
}

TEST_F(ApplySettings, ThePageSeesTheSystemsStateNotTheSavedOne) {
    auto s = wanted();
    ASSERT_TRUE(apply_settings(shell(), state(), s));
    auto seen = settings_for_page(state());
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen->runAtStartup);
    EXPECT_TRUE(seen->handleLinks);

    // Removed outside the application: the page sees false, the stored copy keeps true.
    fs::remove(autostart_file());
    ASSERT_TRUE(unregister_link_handler());
    seen = settings_for_page(state());
    EXPECT_FALSE(seen->runAtStartup);
    EXPECT_FALSE(seen->handleLinks);
    EXPECT_TRUE(current().runAtStartup);
    EXPECT_TRUE(store::load_settings().handleLinks);

    poison(state().settings);
    EXPECT_EQ(settings_for_page(state()).error(), "poisoned lock: another task failed inside");
}

// Holding the engine lock stops the first run at its engine step. The second run must then wait
// for the first as a whole, not just for the engine, before it saves anything.
TEST_F(ApplySettings, ASecondRunWaitsForTheFirst) {
    auto first = wanted();
    first.stunServer = "first";
    auto second = wanted();
    second.stunServer = "second";
    std::thread a, b;
    {
        // The first run stops at its engine step while the test holds the engine.
        auto held = state().engine.lock();
        a = std::thread([&] { EXPECT_TRUE(apply_settings(shell(), state(), first)); });
        // Step 5 done: the first run now waits for the engine.
        for (int i = 0; i < 3000 && !is_link_handler_registered(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(is_link_handler_registered());
        EXPECT_EQ(store::load_settings().stunServer, "first");
        b = std::thread([&] { EXPECT_TRUE(apply_settings(shell(), state(), second)); });
        // Gives the second run 300 ms in which it would save "second" if it did not wait for the
        // first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(store::load_settings().stunServer, "first") << "the second run saved during the first";
    }
    a.join();
    b.join();
    EXPECT_EQ(store::load_settings().stunServer, "second");
    EXPECT_EQ(current().stunServer, "second");
    // Each run makes eight engine calls, so the first run fills indexes 0–7 and the second 8–15.
    // set_stun_server is at 3 and at 3 + 8 = 11.
    EXPECT_EQ(engine->calls.at(3), "set_stun_server(first)");
    EXPECT_EQ(engine->calls.at(11), "set_stun_server(second)");
}

}  // namespace
}  // namespace quenby::test
