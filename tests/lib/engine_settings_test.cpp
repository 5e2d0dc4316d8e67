// The order of the engine's settings steps and where a failure stops them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/engine_settings.h"
#include "recording_engine.h"
#include "store/accounts.h"
#include "store/data_files.h"
#include "store_fixture.h"

namespace quenby::test {
namespace {

using Calls = std::vector<std::string>;

// Every field has its own value, so the recorded calls show which setting reached which step;
// speakerDevice left empty is recorded as "null".
store::Settings sample_settings() {
    store::Settings s;
    s.ice = true;
    s.codecs = {"opus/48000/2", "PCMU/8000/1"};
    s.stunServer = "stun.example.com";
    s.micVolume = 2.0f;
    s.speakerVolume = 0.5f;
    s.ringtone = "/tmp/ring.wav";
    s.ringDevice = "Ring [ALSA]";
    s.micDevice = "Mic [ALSA]";
    s.speakerDevice = std::nullopt;
    return s;
}

// failing names the RecordingEngine operation made to fail with answer; answer is also the
// expected error, "" when every step passes.
struct NetworkCase {
    const char* name;
    std::vector<std::string> codecs;
    const char* failing;  // operation that fails, or ""
    Calls expected;
    const char* answer;
};

TEST(EngineSettings, NetworkStepsRunInOrderAndStopAtTheFirstFailure) {
    const std::vector<NetworkCase> cases = {
        {"all pass", {"opus/48000/2"}, "",
         {"set_ice(true)", "set_codecs(opus/48000/2)", "set_stun_server(stun.example.com)"}, ""},
        {"empty codec list still sets STUN", {}, "",
         {"set_ice(true)", "set_codecs()", "set_stun_server(stun.example.com)"}, ""},
        {"unknown codecs leave STUN unset", {"nope/1/1"}, "set_codecs",
         {"set_ice(true)", "set_codecs(nope/1/1)"}, "Enable at least one codec"},
        {"STUN failure is the answer", {"opus/48000/2"}, "set_stun_server",
         {"set_ice(true)", "set_codecs(opus/48000/2)", "set_stun_server(stun.example.com)"},
         "Could not set the STUN server: bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEngine engine;
        // An empty failing string starts with '\0', so no failure is injected.
        if (*c.failing) engine.fail[c.failing] = c.answer;
        auto settings = sample_settings();
        // An empty codec list is still passed to set_codecs() and does not stop the STUN step.
        settings.codecs = c.codecs;
        auto status = apply_network_settings(engine, settings);
        // Calls are compared whole, so any step run after a failure would show up as an extra
        // entry; for example, the unknown-codecs case stops at set_codecs(nope/1/1).
        EXPECT_EQ(engine.calls, c.expected);
        // The engine's failure text is passed through as the error, and the error is "" when all
        // steps succeed.
        EXPECT_EQ(status.error(), c.answer);
    }
}

struct AudioCase {
    const char* name;
    bool muted;
    const char* failing;
    Calls expected;
};

TEST(EngineSettings, AudioStepsRunInOrderAndStopAtTheFirstFailure) {
    // set_levels(2,0.5) carries micVolume 2.0 and speakerVolume 0.5 from sample_settings.
    const Calls all = {"set_levels(2,0.5)", "set_ringtone(/tmp/ring.wav)", "set_ring_device(Ring [ALSA])",
                       "set_audio_devices(Mic [ALSA],null)"};
    const std::vector<AudioCase> cases = {
        {"all pass", false, "", all},
        {"muted gives the microphone level 0", true, "",
         {"set_levels(0,0.5)", "set_ringtone(/tmp/ring.wav)", "set_ring_device(Ring [ALSA])",
          "set_audio_devices(Mic [ALSA],null)"}},
        {"bad ringtone ends the steps", false, "set_ringtone", {all[0], all[1]}},
        {"ring device failure ends the steps", false, "set_ring_device", {all[0], all[1], all[2]}},
        {"device failure is the answer", false, "set_audio_devices", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEngine engine;
        if (*c.failing) engine.fail[c.failing] = "failed here";
        auto status = apply_audio_settings(engine, sample_settings(), c.muted);
        EXPECT_EQ(engine.calls, c.expected);
        EXPECT_EQ(status.error(), *c.failing ? "failed here" : "");
    }
}

// StoreTest gives each test its own store, so the contacts saved here do not leak into other
// tests.
class Presence : public StoreTest {};

TEST_F(Presence, FollowsTheSavedContactsOnlyWhenPresenceIsOn) {
    // One number is padded with blanks and 200 appears twice, to show what resync_presence passes
    // on.
    ASSERT_TRUE(store::save_contacts({{"Ann", " 100 "}, {"Bob", "200"}, {"Bob again", "200"}}));
    RecordingEngine on;
    resync_presence(on, true);
    // Numbers are joined with '|' in saved order, with no trimming and with duplicates kept.
    EXPECT_EQ(on.calls, Calls{"set_presence_contacts( 100 |200|200)"});

    RecordingEngine off;
    resync_presence(off, false);
    // With presence off, the list is still set, but empty, which clears it.
    EXPECT_EQ(off.calls, Calls{"set_presence_contacts()"});
}

TEST_F(Presence, AnUnreadableContactListCountsAsEmpty) {
    auto path = store::data_file_path("contacts.json");
    ASSERT_TRUE(path.ok());
    // A name given as a number makes the file unreadable as a contact list; presence then gets an
    // empty list instead of failing.
    ASSERT_TRUE(store::write_data_file(*path, "[{\"name\": 1}]"));
    RecordingEngine engine;
    resync_presence(engine, true);
    EXPECT_EQ(engine.calls, Calls{"set_presence_contacts()"});
}

}  // namespace
}  // namespace quenby::test
