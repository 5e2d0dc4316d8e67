// Recording, conference mode, audio devices, levels, codecs, STUN, presence and messages
// of the shim, on the real stack. The other phones are the pjsua sample application (with
// audio of its own) and sipp; the shim runs on pjsua's null audio, and ALSA lists devices
// of the test's own.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "event_log.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip_peer.h"

using namespace std::chrono_literals;
using quenby::shim::g_shim;
using quenby::test::conf_connected;
using quenby::test::eventually;
using quenby::test::EventLog;
using quenby::test::PjsuaApp;
using quenby::test::Sipp;

namespace {

// A device name of 64 bytes or more fills pjmedia's name field without a terminating NUL.
const std::string kLongName = "ring" + std::string(66, 'x');

// The ALSA configuration each test installs: the shared test devices, plus "playonly", an asym
// device with only a playback side (so it lists no inputs), and a null device named kLongName,
// whose 70 bytes exceed pjmedia's name field.
const std::string kAsoundrc = std::string(quenby::test::kTestDevices) + R"(
pcm.playonly { type asym playback.pcm "null" hint { show on description "Playback only" } }
pcm.)" + kLongName + R"( { type null hint { show on description "Long" } }
)";

// The defaults (no media, invalid slot) stand for a call pjsua no longer knows or an id of -1, and
// a failed lookup also sets the state to NULL, so call_up reads false and slot_of gives
// PJSUA_INVALID_ID rather than a stale slot.
pjsua_call_info call_info(int call) {
    pjsua_call_info info{};
    info.media_status = PJSUA_CALL_MEDIA_NONE;
    info.conf_slot = PJSUA_INVALID_ID;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS) info.state = PJSIP_INV_STATE_NULL;
    return info;
}

// Both must hold: a confirmed call on hold, or one still setting up media, is not up.
bool call_up(int call) {
    const auto info = call_info(call);
    return info.state == PJSIP_INV_STATE_CONFIRMED && info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
}

// Seconds of sound the running recording has taken so far (0 when none runs).
double recorded_seconds() {
    // The shim keeps -1 here while no recording runs, which the first check turns into 0 seconds.
    const int id = g_shim.recorder.load();
    pjmedia_port* port = nullptr;
    if (id < 0 || pjsua_recorder_get_port(id, &port) != PJ_SUCCESS || port == nullptr) return 0;
    const auto* format = pjmedia_format_get_audio_format_detail(&port->info.fmt, PJ_TRUE);
    // For a 16 kHz, mono, 16-bit recorder this is 16000 × 1 × 2 = 32000 bytes a second, so 4800
    // bytes written read as 0.15 s.
    const double bytes_per_second =
        static_cast<double>(format->clock_rate) * format->channel_count * (format->bits_per_sample / 8);
    const pj_ssize_t written = pjmedia_wav_writer_port_get_pos(port);
    // A zero rate or a negative position yields 0 rather than a division by zero or a negative
    // duration.
    return bytes_per_second > 0 && written > 0 ? static_cast<double>(written) / bytes_per_second : 0;
}

bool on_local_hold(int call) { return call_info(call).media_status == PJSUA_CALL_MEDIA_LOCAL_HOLD; }

// PJSUA_INVALID_ID for a call that is gone, which conf_connected is given as it stands.
int slot_of(int call) { return call_info(call).conf_slot; }

// Directional: true when the first call's slot transmits into the second's, so two-way needs both
// orders.
bool linked(int from, int to) { return conf_connected(slot_of(from), slot_of(to)); }

// Two-way audio with the sound device (slot 0).
bool with_sound_device(int call) { return conf_connected(slot_of(call), 0) && conf_connected(0, slot_of(call)); }

// Each test starts a fresh shim on the test's ALSA devices, with events going to its own log and
// files to a temporary folder of its own; TearDown shuts the shim down so no call, recorder or
// account leaks into the next test.
class ShimMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // The ALSA configuration goes in before shim_init starts the stack.
        quenby::test::use_asoundrc(kAsoundrc);
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
        dir = quenby::test::temp_dir("media");
    }
    void TearDown() override { shim_shutdown(); }

    // Calls a peer and waits until the call is up; -1 when it does not come up.
    int call(const PjsuaApp& peer) {
        // EXPECT rather than ASSERT, since an ASSERT cannot return a value from this helper; the
        // failure is still reported.
        EXPECT_TRUE(peer.ready()) << peer.log();
        int id = -1;
        EXPECT_EQ(shim_make_call(peer.uri().c_str(), &id), 0);
        // The shim's ACTIVE event and pjsua's own view (confirmed dialog and active media) must
        // both hold before the id is handed back.
        if (!log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, id) || !eventually([&] { return call_up(id); })) {
            ADD_FAILURE() << "call to " << peer.uri() << " did not come up\n" << peer.log();
            return -1;
        }
        return id;
    }

    // Writes a tone WAV of the given frequency into the test's folder and returns its path, for a
    // peer to play into the call.
    std::string tone(const std::string& name, double frequency) {
        const std::string path = dir + "/" + name;
        quenby::test::write_tone_wav(path, 16000, 1, 1.0, frequency);
        return path;
    }

    // Collects every shim event; tests wait on it by kind, state and call id.
    EventLog log;
    std::string dir;
};

TEST_F(ShimMedia, RecordingTakesTheMicrophoneThenTheCallAndEndsWithTheCall) {
    // The peer answers at once and plays a 440 Hz tone into the call, so the call's audio is
    // audible in the recording.
    PjsuaApp peer({"--auto-answer=200", "--play-file=" + tone("peer.wav", 440), "--auto-play"});
    const std::string path = dir + "/call.wav";
    ASSERT_EQ(shim_recording_start(path.c_str()), 0);
    const int recorder = g_shim.recorder.load();
    ASSERT_GE(recorder, 0);
    // The recorder's conference slot; slot 0 is the sound device, pjsua's null audio here.
    const int recorder_slot = pjsua_recorder_get_conf_port(recorder);
    EXPECT_TRUE(conf_connected(0, recorder_slot)) << "the microphone feeds the recording";

    // A second recording is refused and the first one goes on.
    const std::string second = dir + "/second.wav";
    // A start while one runs is refused with SHIM_EEXISTS, keeps the running recorder and does not
    // create the second file.
    EXPECT_EQ(shim_recording_start(second.c_str()), SHIM_EEXISTS);
    EXPECT_EQ(g_shim.recorder.load(), recorder);
    EXPECT_TRUE(quenby::test::read_file(second).empty());

    // This second of silence from the null microphone is the stretch the rms check over the first
    // 0.8 s looks at.
    std::this_thread::sleep_for(1000ms);
    const int id = call(peer);
    ASSERT_GE(id, 0);
    // The call joins asynchronously once its media is up, hence the wait.
    EXPECT_TRUE(eventually([&] { return conf_connected(slot_of(id), recorder_slot); }))
        << "a call that comes up joins the recording";
    // Two seconds of call audio on top of the second before: about 3 s plus call setup, which is
    // what the 2.8 to 6.0 s bounds allow for.
    std::this_thread::sleep_for(2000ms);

    ASSERT_EQ(shim_hangup(id), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, id));
    // Ending the only call stops the recorder on its own; the shim does that asynchronously, so
    // the test waits.
    EXPECT_TRUE(eventually([] { return g_shim.recorder.load() == -1; })) << "the recording ends with the last call";

    const auto wav = quenby::test::read_wav(path);
    ASSERT_TRUE(wav.valid) << "the recording must be a closed WAV file";
    EXPECT_EQ(wav.clock_rate, 16000u);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_GT(wav.seconds(), 2.8);
    EXPECT_LT(wav.seconds(), 6.0);
    EXPECT_LT(wav.rms(0.0, 0.8), 100) << "before the call the (null) microphone is silent";
    EXPECT_GT(wav.loudest(0.5), 1000) << "the call's audio is in the recording";
    peer.quit();
}

// With two calls up, hanging up one must keep the same recorder; only the second hangup stops it.
TEST_F(ShimMedia, RecordingEndsOnlyWithTheLastCall) {
    PjsuaApp first({"--auto-answer=200"});
    PjsuaApp second({"--auto-answer=200"});
    ASSERT_EQ(shim_recording_start((dir + "/two.wav").c_str()), 0);
    const int a = call(first);
    const int b = call(second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int recorder = g_shim.recorder.load();

    ASSERT_EQ(shim_hangup(b), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, b));
    // Gives an asynchronous stop time to happen, so an unchanged id means the recording really
    // went on.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_shim.recorder.load(), recorder) << "one call is left: the recording goes on";

    ASSERT_EQ(shim_hangup(a), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, a));
    EXPECT_TRUE(eventually([] { return g_shim.recorder.load() == -1; }));
    EXPECT_TRUE(quenby::test::read_wav(dir + "/two.wav").valid);
    first.quit();
    second.quit();
}

TEST_F(ShimMedia, RecordingThatCannotStartLeavesNoRecorder) {
    struct Case {
        const char* name;
        std::string path;
        int status;  // 0: any failure
    };
    // A missing folder may fail with any status; a .txt name must fail with PJ_ENOTSUP.
    const Case cases[] = {
        {"missing folder", dir + "/missing/x.wav", 0},
        {"format pjsua does not record", dir + "/x.txt", PJ_ENOTSUP},
    };
    for (const auto& c : cases) {
        const int status = shim_recording_start(c.path.c_str());
        // A status of 0 in a case means any non-zero status is accepted.
        if (c.status) {
            EXPECT_EQ(status, c.status) << c.name;
        } else {
            EXPECT_NE(status, 0) << c.name;
        }
        // No failed start may leave a recorder id behind.
        EXPECT_EQ(g_shim.recorder.load(), -1) << c.name;
    }
    shim_recording_stop();  // none runs: nothing happens

    const std::string path = dir + "/ok.wav";
    ASSERT_EQ(shim_recording_start(path.c_str()), 0);
    // The bridge's clock fills the file: a slow machine only takes longer.
    EXPECT_TRUE(eventually([] { return recorded_seconds() > 0.15; }, 20s));
    shim_recording_stop();
    EXPECT_EQ(g_shim.recorder.load(), -1);
    // A second stop after the recording ended must also do nothing.
    shim_recording_stop();
    const auto wav = quenby::test::read_wav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_GT(wav.seconds(), 0.1);
}

// A file name is only ever a name: printf directives in it record to a file of exactly that
// name, like any other.
TEST_F(ShimMedia, RecordingFileNamesWithPercentSignsAreJustNames) {
    // Each name carries printf directives; each start must create exactly that file and yield a
    // valid WAV.
    const char* names[] = {
        "100% loud.wav", "%s%s%s%n.wav", "%x.wav", "%n%n%n%n%n%n.wav", "%.9999s%p%d %1$s.wav", "%%.wav",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        // Each start succeeds because the previous round stopped its recording.
        ASSERT_EQ(shim_recording_start(path.c_str()), 0);
        EXPECT_TRUE(eventually([] { return recorded_seconds() > 0.05; }, 20s));
        shim_recording_stop();
        EXPECT_EQ(g_shim.recorder.load(), -1);
        EXPECT_TRUE(quenby::test::read_wav(path).valid);
    }
}

// Both parties play a tone of their own and record what they hear: with conference mode on
// each hears the other, with it off only the (silent) local user.
TEST_F(ShimMedia, ConferenceLinksBothCallsBothWaysAndKeepsThemUp) {
    const std::string heard_a = dir + "/heard-by-a.wav";
    const std::string heard_b = dir + "/heard-by-b.wav";
    // Each peer plays its own tone (440 or 660 Hz) and records what it hears into the file the
    // test reads afterwards.
    PjsuaApp peer_a({"--auto-answer=200", "--play-file=" + tone("a.wav", 440), "--auto-play",
                     "--rec-file=" + heard_a, "--auto-rec"});
    PjsuaApp peer_b({"--auto-answer=200", "--play-file=" + tone("b.wav", 660), "--auto-play",
                     "--rec-file=" + heard_b, "--auto-rec"});
    const int a = call(peer_a);
    ASSERT_GE(a, 0);
    const int b = call(peer_b);
    ASSERT_GE(b, 0);
    // Placing the second call held the first.
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, a));
    ASSERT_TRUE(eventually([&] { return on_local_hold(a); }));
    EXPECT_FALSE(linked(a, b));

    // Conference on resumes the held call, which joins once its media is back.
    ASSERT_EQ(shim_set_conference(1), 0);
    EXPECT_EQ(g_shim.conference_on.load(), 1);
    ASSERT_TRUE(eventually([&] { return call_up(a) && linked(a, b) && linked(b, a); }))
        << "conference mode must resume the held call and link both ways";
    // Two and a half seconds of conference audio, the first half of each peer's recording.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(linked(a, b) && linked(b, a));

    // Turning conference mode off unlinks the calls both ways but keeps both up, each talking with
    // the sound device again.
    ASSERT_EQ(shim_set_conference(0), 0);
    EXPECT_EQ(g_shim.conference_on.load(), 0);
    EXPECT_FALSE(linked(a, b));
    EXPECT_FALSE(linked(b, a));
    for (int id : {a, b}) {
        EXPECT_TRUE(call_up(id)) << "call " << id;
        EXPECT_TRUE(with_sound_device(id)) << "call " << id;
    }
    // Two and a half seconds more, in which each peer hears only the silent null device; both
    // calls must still be up.
    std::this_thread::sleep_for(2500ms);
    for (int id : {a, b}) EXPECT_TRUE(call_up(id)) << "call " << id;
    EXPECT_TRUE(log.of_kind(SHIM_EVENT_CALL).size() > 0);
    // No call event of the whole test may be an ENDED one.
    for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) EXPECT_NE(e.state, SHIM_CALL_ENDED) << "no call ended";

    // quit returning 0 also lets each peer close its recording before it is read.
    EXPECT_EQ(peer_a.quit(), 0);
    EXPECT_EQ(peer_b.quit(), 0);
    for (const auto& [name, path] : {std::pair{"a", heard_a}, std::pair{"b", heard_b}}) {
        const auto wav = quenby::test::read_wav(path);
        ASSERT_TRUE(wav.valid) << name;
        // More than 4 s means both stretches (2.5 s each) are in the file.
        ASSERT_GT(wav.seconds(), 4.0) << name;
        EXPECT_GT(wav.loudest(0.5), 1000) << name << " must hear the other party during the conference";
        // This window, from 1.5 s to 0.3 s before the end, lies inside the post-conference
        // stretch, so it must be near silence.
        EXPECT_LT(wav.rms(wav.seconds() - 1.5, wav.seconds() - 0.3), 200)
            << name << " must hear only the local user after the conference";
    }
}

// A third call while a conference runs must turn conference mode off, hold both conference calls
// and leave the new call linked to the sound device only.
TEST_F(ShimMedia, NewCallDuringConferenceHoldsBothAndEndsIt) {
    PjsuaApp peer_a({"--auto-answer=200"});
    PjsuaApp peer_b({"--auto-answer=200"});
    PjsuaApp peer_c({"--auto-answer=200"});
    const int a = call(peer_a);
    const int b = call(peer_b);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(shim_set_conference(1), 0);
    ASSERT_TRUE(eventually([&] { return call_up(a) && call_up(b) && linked(a, b) && linked(b, a); }));

    const int c = call(peer_c);
    ASSERT_GE(c, 0);
    EXPECT_EQ(g_shim.conference_on.load(), 0);
    EXPECT_TRUE(eventually([&] { return on_local_hold(a) && on_local_hold(b); }));
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, a));
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, b));
    EXPECT_TRUE(with_sound_device(c));
    EXPECT_FALSE(linked(c, a));
    EXPECT_FALSE(linked(c, b));
}

// The list must hold between 1 and 32 codecs, and every index in range must give an id and a
// priority from 0 to 255.
TEST_F(ShimMedia, CodecListAndPriorities) {
    const int count = shim_codec_count();
    ASSERT_GT(count, 0);
    ASSERT_LE(count, 32);

    // Every index names a codec; the list holds PCMU.
    int pcmu = -1;
    for (int i = 0; i < count; ++i) {
        char id[64];
        int priority = -1;
        ASSERT_EQ(shim_codec_info(i, id, sizeof(id), &priority), 0) << i;
        EXPECT_GE(priority, 0);
        EXPECT_LE(priority, 255);
        if (std::string(id) == "PCMU/8000/1") pcmu = i;
    }
    ASSERT_GE(pcmu, 0) << "PCMU/8000/1 is missing";

    struct Refusal {
        int index;
        int length;
        int status;
    };
    // Indices -1, count and 32 are not found; a buffer length of 0 or below is refused as an
    // invalid operation. In each case neither the buffer nor the priority may be written.
    const Refusal refusals[] = {{-1, 64, SHIM_ENOTFOUND},
                                {count, 64, SHIM_ENOTFOUND},
                                {32, 64, SHIM_ENOTFOUND},
                                {0, 0, SHIM_EINVALIDOP},
                                {0, -5, SHIM_EINVALIDOP}};
    for (const auto& r : refusals) {
        char id[64];
        std::memset(id, 'x', sizeof(id));
        int priority = -7;
        EXPECT_EQ(shim_codec_info(r.index, id, r.length, &priority), r.status) << r.index << "/" << r.length;
        EXPECT_EQ(id[0], 'x') << "the buffer stays untouched";
        EXPECT_EQ(priority, -7);
    }

    // A short buffer takes the start of the id, terminated.
    char cut[5];
    // A 5-byte buffer takes the four characters "PCMU" and the NUL; a null priority pointer is
    // accepted.
    ASSERT_EQ(shim_codec_info(pcmu, cut, sizeof(cut), nullptr), 0);
    EXPECT_STREQ(cut, "PCMU");

    // Looks a codec up by id on every call, because changing a priority re-sorts the list and
    // moves indices.
    auto priority_of = [&](const std::string& wanted) {
        for (int i = 0; i < shim_codec_count(); ++i) {
            char id[64];
            int priority = -1;
            if (shim_codec_info(i, id, sizeof(id), &priority) == 0 && wanted == id) return priority;
        }
        return -1;
    };

    struct Priority {
        int given;
        int read_back;
    };
    // pjmedia keeps 255 for a moment only: it sorts the codec first and then lowers it to 254.
    const Priority priorities[] = {{200, 200}, {0, 0}, {255, 254}, {1, 1}, {300, 44}};
    for (const auto& p : priorities) {
        EXPECT_EQ(shim_codec_set_priority("PCMU/8000/1", p.given), 0) << p.given;
        EXPECT_EQ(priority_of("PCMU/8000/1"), p.read_back) << p.given;
    }
    // A codec id the list does not hold is refused.
    EXPECT_NE(shim_codec_set_priority("NOSUCH/8000/1", 10), 0);
}

TEST_F(ShimMedia, AudioDeviceInformation) {
    const int count = shim_audio_device_count();
    // At least the five devices the test's ALSA configuration provides.
    ASSERT_GE(count, 5) << "ALSA must list the test's devices";
    struct Case {
        std::string name;
        int inputs;
        int outputs;
    };
    // Each device's name, its "ALSA" driver and its input and output counts must come back as the
    // configuration defines them.
    const Case cases[] = {{"ringnull", 1, 1}, {"caponly", 1, 0}, {"playonly", 0, 1}, {"stereoonly", 1, 1}};
    for (const auto& c : cases) {
        const int index = quenby::test::audio_device_index(c.name);
        ASSERT_GE(index, 0) << c.name;
        char name[128];
        char driver[32];
        int inputs = -1, outputs = -1;
        ASSERT_EQ(shim_audio_device_info(index, name, sizeof(name), driver, sizeof(driver), &inputs, &outputs), 0);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(std::string(driver), "ALSA");
        EXPECT_EQ(inputs, c.inputs) << c.name;
        EXPECT_EQ(outputs, c.outputs) << c.name;
    }

    // Short buffers are cut and terminated; a length below 1 is refused untouched.
    const int ring = quenby::test::audio_device_index("ringnull");
    // A 5-byte name buffer gets "ring" and a 3-byte driver buffer gets "AL", each cut and
    // terminated.
    char name[5], driver[3];
    int inputs = -1, outputs = -1;
    ASSERT_EQ(shim_audio_device_info(ring, name, sizeof(name), driver, sizeof(driver), &inputs, &outputs), 0);
    EXPECT_STREQ(name, "ring");
    EXPECT_STREQ(driver, "AL");
    // A length of 0 or below for either buffer is refused before anything is written to either.
    for (const auto& [name_length, driver_length] : {std::pair{0, 3}, std::pair{5, 0}, std::pair{-1, -1}}) {
        std::memset(name, 'x', sizeof(name));
        std::memset(driver, 'x', sizeof(driver));
        EXPECT_EQ(shim_audio_device_info(ring, name, name_length, driver, driver_length, &inputs, &outputs),
                  SHIM_EINVALIDOP);
        EXPECT_EQ(name[0], 'x');
        EXPECT_EQ(driver[0], 'x');
    }

    // Indices outside the list name no device (pjmedia itself would answer with device 0).
    for (int bad : {count, count + 1, 63, 100000, -1, -2}) {
        char n[64] = "untouched";
        EXPECT_EQ(shim_audio_device_info(bad, n, sizeof(n), driver, sizeof(driver), &inputs, &outputs),
                  PJMEDIA_EAUD_INVDEV)
            << bad;
        EXPECT_STREQ(n, "untouched") << bad;
    }

    // A name that fills pjmedia's field comes back as that field's bytes and nothing else.
    const int long_index = quenby::test::audio_device_index(kLongName.substr(0, PJMEDIA_AUD_DEV_INFO_NAME_LEN));
    ASSERT_GE(long_index, 0);
    char long_name[256];
    ASSERT_EQ(shim_audio_device_info(long_index, long_name, sizeof(long_name), driver, sizeof(driver), &inputs,
                                     &outputs),
              0);
    EXPECT_EQ(std::string(long_name), kLongName.substr(0, PJMEDIA_AUD_DEV_INFO_NAME_LEN));
}

TEST_F(ShimMedia, SoundDeviceChoice) {
    const int count = shim_audio_device_count();
    const int stereo = quenby::test::audio_device_index("stereoonly");
    ASSERT_GE(stereo, 0);
    int capture = 0, playback = 0;
    // The devices in use now, which refused choices must leave unchanged.
    ASSERT_EQ(pjsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);

    // Indices past the list are refused before pjsua sees them.
    for (const auto& [cap, play] : {std::pair{count, 0}, std::pair{0, count}, std::pair{100000, -1}}) {
        // The shim rejects these with PJMEDIA_EAUD_INVDEV and pjsua still reports the earlier
        // devices.
        EXPECT_EQ(shim_set_sound_devices(cap, play), PJMEDIA_EAUD_INVDEV) << cap << "," << play;
        int now_capture = 0, now_playback = 0;
        pjsua_get_snd_dev(&now_capture, &now_playback);
        EXPECT_EQ(now_capture, capture);
        EXPECT_EQ(now_playback, playback);
    }

    // A device that refuses pjsua's mono format: pjsua's own failure comes back.
    EXPECT_NE(shim_set_sound_devices(stereo, stereo), 0);
    pjsua_get_snd_dev(&capture, &playback);
    EXPECT_EQ(capture, stereo);
    EXPECT_EQ(playback, stereo);

    // Negative indices choose the system's default devices (ringnull, the first listed).
    EXPECT_EQ(shim_set_sound_devices(-1, -1), 0);
    pjsua_get_snd_dev(&capture, &playback);
    EXPECT_EQ(capture, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
    EXPECT_EQ(playback, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
}

TEST_F(ShimMedia, LevelsAdjustTheSoundDeviceSlot) {
    struct Case {
        float microphone, speaker;
    };
    for (const auto& c : {Case{0.5f, 2.0f}, Case{0.0f, 4.0f}, Case{1.0f, 1.0f}}) {
        // The microphone level becomes slot 0's rx adjustment and the speaker level its tx
        // adjustment; 0 and 4 are accepted as given.
        shim_set_levels(c.microphone, c.speaker);
        pjsua_conf_port_info info;
        ASSERT_EQ(pjsua_conf_get_port_info(0, &info), PJ_SUCCESS);
        EXPECT_FLOAT_EQ(info.rx_level_adj, c.microphone);
        EXPECT_FLOAT_EQ(info.tx_level_adj, c.speaker);
    }

    // What reaches the speaker follows the speaker level.
    const std::string file = tone("level.wav", 440);
    pj_str_t name = pj_str(const_cast<char*>(file.c_str()));
    pjsua_player_id player = PJSUA_INVALID_ID;
    ASSERT_EQ(pjsua_player_create(&name, 0, &player), PJ_SUCCESS);
    // A player of the tone feeds slot 0, so the level going to the speaker can be measured.
    ASSERT_EQ(pjsua_conf_connect(pjsua_player_get_conf_port(player), 0), PJ_SUCCESS);
    auto to_speaker = [] { return quenby::test::conf_levels(0).to_port; };
    EXPECT_TRUE(eventually([&] { return to_speaker() > 0; }));
    shim_set_levels(1.0f, 0.0f);
    // A speaker level of 0 must silence slot 0's output; after a further 200 ms it must still be
    // 0, and a level of 1 brings the sound back.
    EXPECT_TRUE(eventually([&] { return to_speaker() == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(to_speaker(), 0);
    shim_set_levels(1.0f, 1.0f);
    EXPECT_TRUE(eventually([&] { return to_speaker() > 0; }));
    pjsua_player_destroy(player);
}

TEST_F(ShimMedia, StunSettingAppliesToAccountsSetAfterwards) {
    // pjsua_acc_get_config copies the account's strings into this pool, released at the end.
    pj_pool_t* pool = pjsua_pool_create("acc", 1000, 1000);
    auto stun_use = [&](int slot) {
        pjsua_acc_config config;
        // g_shim.slot_accounts maps a shim slot to its pjsua account id.
        EXPECT_EQ(pjsua_acc_get_config(g_shim.slot_accounts[slot].load(), pool, &config), PJ_SUCCESS);
        return std::pair{config.sip_stun_use, config.media_stun_use};
    };
    const std::string server = "127.0.0.1:" + std::to_string(quenby::test::free_port());
    // Setting a server turns stun_on on; accounts set after that get pjsua's default STUN use for
    // SIP and media.
    ASSERT_EQ(shim_set_stun(server.c_str()), 0);
    EXPECT_EQ(g_shim.stun_on.load(), 1);
    ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", 0, 0), 0);
    EXPECT_EQ(stun_use(0), std::pair(PJSUA_STUN_USE_DEFAULT, PJSUA_STUN_USE_DEFAULT));

    // An empty server turns STUN off; accounts set afterwards get STUN disabled, while account 0
    // keeps the configuration it got.
    ASSERT_EQ(shim_set_stun(""), 0);
    EXPECT_EQ(g_shim.stun_on.load(), 0);
    ASSERT_EQ(shim_account_set(1, "sip:bob@127.0.0.1", "", "bob", "pw", 0, 0), 0);
    EXPECT_EQ(stun_use(1), std::pair(PJSUA_STUN_USE_DISABLED, PJSUA_STUN_USE_DISABLED));
    EXPECT_EQ(stun_use(0), std::pair(PJSUA_STUN_USE_DEFAULT, PJSUA_STUN_USE_DEFAULT))
        << "an account set before keeps its configuration";
    pj_pool_release(pool);
}

TEST_F(ShimMedia, BuddyPresenceIsSubscribedAndReported) {
    // A bare number and an empty string are not SIP URIs; they are refused and no buddy is added.
    EXPECT_EQ(shim_buddy_add("5551234"), SHIM_EINVALIDURI);
    EXPECT_EQ(shim_buddy_add(""), SHIM_EINVALIDURI);
    EXPECT_EQ(pjsua_get_buddy_count(), 0u);

    Sipp notifier("media_presence.xml");
    // sipp's -d sets its default pause to 500 ms for the scenario's pauses.
    notifier.serve({"-d", "500"});
    const std::string uri = notifier.uri("buddy");
    ASSERT_EQ(shim_buddy_add(uri.c_str()), 0);
    EXPECT_EQ(pjsua_get_buddy_count(), 1u);
    // True once the log holds a buddy event with this state for exactly this URI.
    auto reported = [&](int state) {
        return log.wait_for([&](const std::vector<ShimEvent>& events) {
            for (const auto& e : events) {
                if (e.kind == SHIM_EVENT_BUDDY && e.state == state && uri == e.remote_uri) return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(reported(SHIM_BUDDY_ONLINE)) << notifier.log() << notifier.messages();
    EXPECT_TRUE(reported(SHIM_BUDDY_OFFLINE)) << notifier.log() << notifier.messages();

    // Clearing the buddies ends the subscription with the notifier.
    shim_buddies_clear();
    EXPECT_EQ(pjsua_get_buddy_count(), 0u);
    EXPECT_EQ(notifier.wait(), 0) << notifier.log() << notifier.messages();
}

TEST_F(ShimMedia, MessagesLeaveOverUdpAndRefusalsAreReported) {
    // An invalid address is refused before anything is sent.
    EXPECT_EQ(shim_message_send("not an address", "hi"), SHIM_EINVALIDURI);
    // Messages go out from the calling account: the default slot's, once there is one.
    ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", 0, 0), 0);

    // Longer than pjsip's 1300-byte UDP threshold; sipp listens on UDP only.
    std::string text;
    while (text.size() < 1400) text += "line " + std::to_string(text.size()) + " of a long message. ";
    // One round with a receiver that accepts the message, one with a receiver that answers 404.
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        // Each round judges only its own events.
        log.clear();
        Sipp receiver(accepted ? "media_message.xml" : "media_message_404.xml");
        receiver.serve();
        const std::string uri = receiver.uri("bob");
        ASSERT_EQ(shim_message_send(uri.c_str(), text.c_str()), 0);
        ASSERT_EQ(receiver.wait(), 0) << receiver.log() << receiver.messages();
        const std::string trace = receiver.messages();
        EXPECT_NE(trace.find("UDP message received"), std::string::npos);
        // The whole text, over 1400 bytes, must arrive in one UDP message from alice's account.
        EXPECT_NE(trace.find(text), std::string::npos) << "the whole text arrives";
        EXPECT_NE(trace.find("From: <sip:alice@127.0.0.1>"), std::string::npos) << trace.substr(0, 800);

        if (accepted) {
            // For an accepted message no failure event may arrive within 300 ms.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(log.of_kind(SHIM_EVENT_MESSAGE_FAILED).empty());
            continue;
        }
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MESSAGE_FAILED));
        const ShimEvent failed = log.of_kind(SHIM_EVENT_MESSAGE_FAILED).front();
        // The failure event carries the 404 code and reason, the receiver's URI and the body cut
        // to SHIM_BODY_SIZE − 1 bytes, leaving room for the terminating NUL.
        EXPECT_EQ(failed.code, 404);
        EXPECT_STREQ(failed.reason, "Not Found");
        EXPECT_NE(std::string(failed.remote_uri).find(uri), std::string::npos) << failed.remote_uri;
        EXPECT_EQ(std::string(failed.body), text.substr(0, SHIM_BODY_SIZE - 1));
    }
}

}  // namespace
