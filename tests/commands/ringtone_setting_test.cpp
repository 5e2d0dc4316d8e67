// A ringtone chosen in the settings with the real engine on the SIP stack: set through the
// page's settings_set, found again by the next start-up, and ringing for a sipp caller on
// loopback. The engine runs on pjsua's null audio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_support.h"
#include "desktop_fixture.h"
#include "event_log.h"
#include "invoke.h"
#include "lib/setup.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip/pjsip/sip_engine.h"
#include "sip/pjsip/sip_event.h"
#include "sip_peer.h"
#include "store/settings.h"

namespace quenby::test {
namespace {

using shim::g_shim;
using shim::ShimTone;

int player_slot() {
    const int player = g_shim.ringtone_player.load();
    return player < 0 ? -1 : pjsua_player_get_conf_port(player);
}

// The lines of start-up's own reports among what the process wrote on its standard error. The
// media stack's libraries write there too while the devices are listed (ALSA's JACK plugin
// says that no JACK server runs, for one), and those lines are not start-up's.
std::vector<std::string> own_lines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kNetworkSettingsFailure) || line.starts_with(kAudioSettingsFailure)) lines.push_back(line);
    }
    return lines;
}

// The file the ringtone player plays (its port bears the path it was opened with).
std::string player_file() {
    pjmedia_port* port = nullptr;
    const int player = g_shim.ringtone_player.load();
    if (player < 0 || pjsua_player_get_port(player, &port) != PJ_SUCCESS || !port) return "";
    return std::string(port->info.name.ptr, static_cast<std::size_t>(port->info.name.slen));
}

class RingtoneSetting : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        sink_ = [](sip::SipEvent) {};
        steps_.start_engine = [this](bool verify_tls, sip::EventSink) -> Status {
            const int status = shim_init(1, verify_tls ? 1 : 0, &sip::on_shim_event, &sink_);
            return status == 0 ? ok() : sip::check_status(status);
        };
        steps_.make_engine = [](sip::EventSink sink) -> std::unique_ptr<sip::SipEngine> {
            return std::make_unique<sip::PjsipEngine>(std::move(sink), /*no_audio=*/true);
        };
        steps_.manage = [this](std::unique_ptr<AppState> state) { shell.app_state = std::move(state); };
        steps_.build_tray = [] { return ok(); };
        sounds_ = temp_dir("ringtones");
    }
    void TearDown() override {
        stop();
        DesktopTest::TearDown();
    }

    // Start-up as the application does it, on the settings saved so far. Answers all that was
    // written on the standard error stream meanwhile.
    std::string start() {
        ::testing::internal::CaptureStderr();
        const Status started = setup(shell, {"/usr/bin/quenby"}, sink_, steps_);
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(started.ok()) << started.error();
        return errors;
    }
    void stop() {
        if (!shell.app_state) return;
        {
            auto locked = shell.app_state->engine.lock();
            if (!locked.poisoned() && *locked) (*locked)->shutdown();
        }
        shell.app_state.reset();
    }

    // A caller rings in; the ringtone player must sound through the bridge. The call is then
    // turned away.
    void rings_with_the_player() {
        Sipp caller("media_uac_incoming.xml");
        caller.call(shim_udp_port(), {"-s", "quenby"});
        EXPECT_TRUE(eventually([] { return g_shim.ringtone_playing.load() && conf_connected(player_slot(), 0); }))
            << caller.log();
        end_the_call(caller);
    }

    void end_the_call(Sipp& caller) {
        pjsua_call_id calls[shim::kMaxCalls];
        unsigned count = shim::kMaxCalls;
        ASSERT_EQ(pjsua_enum_calls(calls, &count), PJ_SUCCESS);
        ASSERT_EQ(count, 1u) << caller.log();
        EXPECT_EQ(shim_hangup(calls[0]), 0);
        EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();
        EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 0; }));
    }

    // A caller rings in; the built-in ring tone must sound. The call is then turned away.
    void rings_with_the_ring_tone() {
        Sipp caller("media_uac_incoming.xml");
        caller.call(shim_udp_port(), {"-s", "quenby"});
        const ShimTone& tone = g_shim.ring_tone;
        EXPECT_TRUE(eventually([&] { return tone.playing.load() && conf_connected(tone.slot.load(), 0); }))
            << caller.log();
        end_the_call(caller);
    }

    FakeShell shell;
    std::string sounds_;

private:
    sip::EventSink sink_;
    SetupSteps steps_;
};

// File names that hold printf directives are plain names: the page sets such a ringtone, and
// every later start finds it, shows the window and rings with it.
TEST_F(RingtoneSetting, NamesWithPercentSignsAreSetFoundAtStartAndRing) {
    const char* names[] = {
        "100% loud.wav", "%s%s%s%n.wav", "%x.wav", "%n%n%n%n%n%n%n%n.wav", "%.9999s %p %d %1$s.wav", "50%%.wav",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = sounds_ + "/" + name;
        write_tone_wav(path, 16000, 1, 1.0, 523);

        std::string errors = start();
        ASSERT_TRUE(own_lines(errors).empty()) << errors;
        const Answer set = invoke(shell, "settings_set", R"({"settings": {"ringtone": ")" + path + R"("}})");
        EXPECT_EQ(set.text, "null");
        ASSERT_TRUE(set.ok);
        EXPECT_EQ(store::load_settings().ringtone, std::optional<std::string>(path));
        EXPECT_EQ(player_file(), path);
        stop();

        const std::size_t seen = shell.window.calls().size();
        errors = start();
        EXPECT_TRUE(own_lines(errors).empty()) << errors;
        const auto asked = shell.window.calls();
        EXPECT_NE(std::find(asked.begin() + static_cast<std::ptrdiff_t>(seen), asked.end(), "show"), asked.end())
            << "the window must be shown";
        ASSERT_NE(shell.app_state, nullptr);
        EXPECT_EQ(shell.app_state->settings.lock()->ringtone, std::optional<std::string>(path));
        EXPECT_EQ(player_file(), path);
        ASSERT_NO_FATAL_FAILURE(rings_with_the_player());
        stop();
    }
}

// A saved ringtone that cannot be used never keeps the phone from starting: start-up says so
// in one line on the standard error stream, shows the window and rings with the built-in tone.
TEST_F(RingtoneSetting, ASavedRingtoneThatCannotBeUsedIsReportedAndStartUpGoesOn) {
    const std::string garbage = sounds_ + "/garbage.wav";
    std::ofstream(garbage) << "no RIFF here";
    // Nothing ever writes to it: opening it for reading would wait for good.
    const std::string fifo = sounds_ + "/fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {garbage, fifo, sounds_ + "/missing.wav"}) {
        SCOPED_TRACE(path);
        store::Settings saved;
        saved.ringtone = path;
        ASSERT_TRUE(store::save_settings(saved).ok());

        const std::size_t seen = shell.window.calls().size();
        const std::string errors = start();
        const std::vector<std::string> lines = own_lines(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        EXPECT_TRUE(lines[0].starts_with("could not apply audio settings: Could not use that ringtone (it must be a "
                                         "16-bit PCM WAV file): "))
            << errors;
        const auto asked = shell.window.calls();
        EXPECT_NE(std::find(asked.begin() + static_cast<std::ptrdiff_t>(seen), asked.end(), "show"), asked.end())
            << "the window must be shown";
        ASSERT_NE(shell.app_state, nullptr);
        EXPECT_EQ(g_shim.ringtone_player.load(), -1);
        ASSERT_NO_FATAL_FAILURE(rings_with_the_ring_tone());
        stop();
    }
}

}  // namespace
}  // namespace quenby::test
