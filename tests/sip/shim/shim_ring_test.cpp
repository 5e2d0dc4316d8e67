// Ringing, the built-in tones, the ringtone player and the ring device, on the real stack.
// Calls come from sipp and the pjsua sample application on loopback; the call device is
// pjsua's null audio, and the ring device is an ALSA device of the test's own.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <sys/stat.h>

#include <barrier>
#include <cstdlib>
#include <random>
#include <fstream>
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
using quenby::shim::ShimTone;
using quenby::test::EventLog;
using quenby::test::PjsuaApp;
using quenby::test::Sipp;
using quenby::test::conf_connected;
using quenby::test::eventually;

namespace {

constexpr const char* kAsoundrc = quenby::test::kTestDevices;

bool sounds(const ShimTone& tone) { return tone.playing.load() && conf_connected(tone.slot.load(), 0); }

int player_slot() {
    const int player = g_shim.ringtone_player.load();
    return player < 0 ? -1 : pjsua_player_get_conf_port(player);
}

bool player_sounds() { return g_shim.ringtone_playing.load() && conf_connected(player_slot(), 0); }

// Nothing of the ringing reaches the sound device through the bridge.
bool bridge_quiet() {
    return !g_shim.ring_tone.playing.load() && !g_shim.waiting_tone.playing.load() &&
           !g_shim.ringtone_playing.load() && !conf_connected(g_shim.ring_tone.slot.load(), 0) &&
           !conf_connected(g_shim.waiting_tone.slot.load(), 0) && !conf_connected(player_slot(), 0);
}

unsigned player_count() {
    unsigned count = 0;
    for (pjsua_player_id id = 0; id < PJSUA_MAX_PLAYERS; ++id) {
        pjmedia_port* port = nullptr;
        count += pjsua_player_get_port(id, &port) == PJ_SUCCESS;
    }
    return count;
}

bool ring_device_rings() { return g_shim.ring_sound_port.load() != nullptr; }

bool ring_device_released() {
    return !g_shim.ring_sound_port.load() && !g_shim.ring_port.load() && !g_shim.ring_pool.load();
}

struct ToneCase {
    const char* name;
    const ShimTone& tone;
    std::vector<pjmedia_tone_desc> tones;
    int cycle_ms;
};

pjmedia_tone_desc tone(short f1, short f2, short on, short off) {
    pjmedia_tone_desc t{};
    t.freq1 = f1;
    t.freq2 = f2;
    t.on_msec = on;
    t.off_msec = off;
    return t;
}

const ToneCase kRing{"ring", g_shim.ring_tone,
                     {tone(800, 640, 200, 100), tone(800, 640, 200, 100), tone(800, 640, 200, 3000)}, 3800};
const ToneCase kWaiting{"waiting", g_shim.waiting_tone, {tone(440, 0, 250, 150), tone(440, 0, 250, 8000)}, 8900};
const ToneCase kRingback{"ringback", g_shim.ringback_tone, {tone(440, 480, 2000, 4000)}, 6000};

// Which 20 ms frames of one whole cycle carry sound.
std::vector<bool> envelope(pjmedia_port* port, int cycle_ms) {
    std::vector<bool> out;
    for (int i = 0; i < cycle_ms / 20; ++i) {
        int16_t samples[320] = {};
        pjmedia_frame frame{};
        frame.buf = samples;
        frame.size = sizeof(samples);
        if (pjmedia_port_get_frame(port, &frame) != PJ_SUCCESS) return {};
        bool loud = false;
        if (frame.type == PJMEDIA_FRAME_TYPE_AUDIO) {
            for (int16_t s : samples) loud = loud || std::abs(s) > 100;
        }
        out.push_back(loud);
    }
    return out;
}

// The tone port stands at the start of its pattern: its next cycle sounds exactly like the
// same tones played from the beginning by a new generator.
::testing::AssertionResult at_first_tone(const ToneCase& c) {
    pjmedia_port* port = c.tone.port.load();
    if (!port) return ::testing::AssertionFailure() << c.name << " has no port";
    pj_pool_t* pool = pjsua_pool_create("fresh", 4000, 4000);
    pjmedia_port* fresh = nullptr;
    if (pjmedia_tonegen_create2(pool, nullptr, 16000, 1, 320, 16, PJMEDIA_TONEGEN_LOOP, &fresh) != PJ_SUCCESS) {
        pj_pool_release(pool);
        return ::testing::AssertionFailure() << "no generator";
    }
    std::vector<pjmedia_tone_desc> tones = c.tones;
    pjmedia_tonegen_play(fresh, static_cast<unsigned>(tones.size()), tones.data(), PJMEDIA_TONEGEN_LOOP);
    const auto expected = envelope(fresh, c.cycle_ms);
    const auto actual = envelope(port, c.cycle_ms);
    pjmedia_port_destroy(fresh);
    pj_pool_release(pool);
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first]) ++first;
    return ::testing::AssertionFailure() << c.name << " does not start at its first tone (differs at frame "
                                         << first << ")";
}

class ShimRing : public ::testing::Test {
protected:
    void SetUp() override {
        quenby::test::use_asoundrc(kAsoundrc);
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
        ring_null = quenby::test::audio_device_index("ringnull");
        capture_only = quenby::test::audio_device_index("caponly");
        stereo_only = quenby::test::audio_device_index("stereoonly");
        ASSERT_GE(ring_null, 0) << "ALSA did not list the test's devices";
        ASSERT_GE(capture_only, 0);
        ASSERT_GE(stereo_only, 0);
        dir = quenby::test::temp_dir("ring");
    }
    void TearDown() override { shim_shutdown(); }

    size_t incoming_count() const {
        size_t n = 0;
        for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) n += e.state == SHIM_CALL_INCOMING;
        return n;
    }

    // Waits for the next call reported as incoming; -1 when none comes.
    int next_incoming(size_t seen) {
        int call = -1;
        log.wait_for([&](const std::vector<ShimEvent>& events) {
            size_t n = 0;
            for (const auto& e : events) {
                if (e.kind == SHIM_EVENT_CALL && e.state == SHIM_CALL_INCOMING && ++n > seen) {
                    call = e.call_id;
                    return true;
                }
            }
            return false;
        });
        return call;
    }

    // A sipp caller rings the shim; returns the incoming call.
    int ring_in(Sipp& caller) {
        const size_t seen = incoming_count();
        caller.call(quenby::test::shim_udp_port(), {"-s", "quenby"});
        return next_incoming(seen);
    }

    // Turns an incoming call away (603) and waits for its end.
    void decline(int call, Sipp& caller) {
        EXPECT_EQ(shim_hangup(call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call));
        EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();
    }

    // A call out to a peer that rings for a while hears the ringback tone.
    void ringback_sounds();
    // A caller rings in with the ring tone and is answered; a second caller meanwhile brings the
    // call-waiting tone and is turned away.
    void ring_and_waiting_tones_sound();

    std::string wav(const std::string& name, unsigned rate, unsigned channels, double seconds) {
        const std::string path = dir + "/" + name;
        quenby::test::write_tone_wav(path, rate, channels, seconds, 523);
        return path;
    }

    EventLog log;
    int ring_null = -1;
    int capture_only = -1;
    int stereo_only = -1;
    std::string dir;
};

TEST_F(ShimRing, BridgeRingsTheRingToneAndEveryStopRewindsIt) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sipp caller("media_uac_incoming.xml");
        const int call = ring_in(caller);
        ASSERT_GE(call, 0) << caller.log();
        ASSERT_TRUE(eventually([] { return sounds(g_shim.ring_tone); }));
        EXPECT_FALSE(sounds(g_shim.waiting_tone));
        EXPECT_FALSE(ring_device_rings());

        // Stop in the middle of the pattern (inside its third burst).
        std::this_thread::sleep_for(700ms);
        decline(call, caller);
        EXPECT_TRUE(bridge_quiet());
        EXPECT_TRUE(at_first_tone(kRing));
    }
}

TEST_F(ShimRing, RingbackPlaysWhileTheCalleeRingsAndStopsRewound) {
    Sipp callee("media_uas_ringing.xml");
    callee.serve({"-d", "1500"});
    int call = -1;
    ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_RINGING, call)) << callee.log();
    EXPECT_TRUE(eventually([] { return sounds(g_shim.ringback_tone); }));
    EXPECT_TRUE(bridge_quiet()) << "ringback is not ringing";

    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call));
    EXPECT_EQ(callee.wait(), 0) << callee.log() << callee.messages();
    EXPECT_FALSE(g_shim.ringback_tone.playing.load());
    EXPECT_FALSE(conf_connected(g_shim.ringback_tone.slot.load(), 0));
    EXPECT_TRUE(at_first_tone(kRingback));
}

TEST_F(ShimRing, RingtonePlaysFromItsStartAndLoops) {
    // Three seconds of sound; positions count samples, 16000 a second. The first call rings until the file has
    // gone round once and is well into its second pass; the second must start again from the
    // beginning. The marks leave a second or more either side, so a slow machine only makes
    // the wait longer, never the verdict different.
    const std::string file = wav("ring.wav", 16000, 1, 3.0);
    const pj_ssize_t file_samples = 48000;
    const pj_ssize_t stop_mark = file_samples * 6 / 10;
    ASSERT_EQ(shim_set_ringtone(file.c_str()), 0);
    ASSERT_GE(g_shim.ringtone_player.load(), 0);
    EXPECT_STREQ(g_shim.ringtone_path, file.c_str());
    const auto position = [] { return pjsua_player_get_pos(g_shim.ringtone_player.load()); };

    pj_ssize_t stopped_at = 0;
    {
        SCOPED_TRACE("first call");
        Sipp caller("media_uac_incoming.xml");
        const int call = ring_in(caller);
        ASSERT_GE(call, 0) << caller.log();
        ASSERT_TRUE(eventually(player_sounds));
        EXPECT_FALSE(sounds(g_shim.ring_tone));

        // Past the end of the file it still plays: it loops, from near the end to near the start.
        bool near_end = false;
        pj_ssize_t last = -1;
        EXPECT_TRUE(eventually(
            [&] {
                last = position();
                near_end = near_end || last >= file_samples * 3 / 4;
                return near_end && last >= 0 && last < file_samples / 4;
            },
            20s))
            << "the ringtone did not go round; last position " << last;
        EXPECT_TRUE(player_sounds());
        EXPECT_TRUE(eventually([] { return quenby::test::conf_levels(player_slot()).from_port > 0; }))
            << "the ringtone went silent";
        EXPECT_TRUE(eventually([&] { return position() >= stop_mark; }, 20s));

        decline(call, caller);
        EXPECT_TRUE(bridge_quiet());
        stopped_at = position();
        ASSERT_GE(stopped_at, stop_mark) << "the ringtone must stop where it was";
        ASSERT_LT(stopped_at, file_samples);
    }
    {
        SCOPED_TRACE("second call");
        Sipp caller("media_uac_incoming.xml");
        const int call = ring_in(caller);
        ASSERT_GE(call, 0) << caller.log();
        ASSERT_TRUE(eventually(player_sounds));
        const pj_ssize_t start = position();
        EXPECT_GE(start, 0);
        EXPECT_LT(start, stop_mark / 2) << "the ringtone must start again from its beginning, not from "
                                        << stopped_at;
        decline(call, caller);
        EXPECT_TRUE(bridge_quiet());
    }
}

// With a ring device, the call rings there alone, at the format of what it plays; a device
// that refuses that format leaves the ringing to the bridge, and nothing of it is kept.
TEST_F(ShimRing, RingDeviceRingsAloneOrHandsTheRingingToTheBridge) {
    struct Case {
        const char* name;
        const char* device;
        unsigned file_rate;  // 0: no ringtone, the built-in pattern
        unsigned file_channels;
        bool device_rings;
        unsigned rate, channels, samples_per_frame;
    };
    const Case cases[] = {
        {"pattern on ringnull", "ringnull", 0, 0, true, 16000, 1, 320},
        {"8 kHz file on ringnull", "ringnull", 8000, 1, true, 8000, 1, 160},
        {"stereo file on stereoonly", "stereoonly", 16000, 2, true, 16000, 2, 640},
        {"pattern on stereoonly", "stereoonly", 0, 0, false, 0, 0, 0},
        {"mono file on stereoonly", "stereoonly", 8000, 1, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int device = quenby::test::audio_device_index(c.device);
        ASSERT_EQ(shim_set_ring_device(device), 0);
        const std::string file =
            c.file_rate ? wav(std::string("ring-") + std::to_string(c.file_rate) + "-" +
                                  std::to_string(c.file_channels) + ".wav",
                              c.file_rate, c.file_channels, 1.0)
                        : "";
        ASSERT_EQ(shim_set_ringtone(file.c_str()), 0);

        Sipp caller("media_uac_incoming.xml");
        const int call = ring_in(caller);
        ASSERT_GE(call, 0) << caller.log();
        if (c.device_rings) {
            ASSERT_TRUE(eventually(ring_device_rings));
            pjmedia_snd_port* sound_port = g_shim.ring_sound_port.load();
            EXPECT_EQ(pjmedia_snd_port_get_port(sound_port), g_shim.ring_port.load());
            pjmedia_aud_param param;
            ASSERT_EQ(pjmedia_aud_stream_get_param(pjmedia_snd_port_get_snd_stream(sound_port), &param),
                      PJ_SUCCESS);
            EXPECT_EQ(param.dir, PJMEDIA_DIR_PLAYBACK);
            EXPECT_EQ(param.play_id, device);
            EXPECT_EQ(param.clock_rate, c.rate);
            EXPECT_EQ(param.channel_count, c.channels);
            EXPECT_EQ(param.samples_per_frame, c.samples_per_frame);
            EXPECT_EQ(param.bits_per_sample, 16u);
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(bridge_quiet());
        } else {
            ASSERT_TRUE(eventually([&] { return c.file_rate ? player_sounds() : sounds(g_shim.ring_tone); }));
            EXPECT_TRUE(ring_device_released());
        }
        decline(call, caller);
        EXPECT_TRUE(ring_device_released());
        EXPECT_TRUE(bridge_quiet());
    }
}

// During a call a second call sounds the call-waiting tone through the bridge, never the
// ring device; when the first call ends, the waiting call rings normally.
TEST_F(ShimRing, CallWaitingToneThenNormalRingingWhenTheCallEnds) {
    ASSERT_EQ(shim_set_ring_device(ring_null), 0);
    const std::string shim_uri = "sip:quenby@127.0.0.1:" + std::to_string(quenby::test::shim_udp_port());
    PjsuaApp first_caller({shim_uri});
    const int first = next_incoming(0);
    ASSERT_GE(first, 0) << first_caller.log();
    ASSERT_TRUE(eventually(ring_device_rings));
    ASSERT_EQ(shim_answer(first), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, first)) << first_caller.log();
    EXPECT_TRUE(ring_device_released()) << "answering stops the ring device";

    Sipp second_caller("media_uac_incoming.xml");
    const int second = ring_in(second_caller);
    ASSERT_GE(second, 0) << second_caller.log();
    ASSERT_TRUE(eventually([] { return sounds(g_shim.waiting_tone); }));
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(ring_device_rings());
    EXPECT_FALSE(sounds(g_shim.ring_tone));
    EXPECT_FALSE(player_sounds());

    ASSERT_EQ(shim_hangup(first), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, first));
    EXPECT_TRUE(eventually(ring_device_rings)) << "the waiting call rings normally once it is alone";
    EXPECT_TRUE(bridge_quiet());
    EXPECT_TRUE(at_first_tone(kWaiting));

    decline(second, second_caller);
    EXPECT_TRUE(ring_device_released());
    first_caller.quit();
}

TEST_F(ShimRing, RingtoneSetterKeepsThePreviousOneOnFailure) {
    const std::string good = wav("good.wav", 16000, 1, 0.5);
    const std::string other = wav("other.wav", 8000, 1, 0.5);
    const std::string garbage = dir + "/garbage.wav";
    std::ofstream(garbage) << "this is no RIFF file, however long it goes on for";

    ASSERT_EQ(shim_set_ringtone(good.c_str()), 0);
    const int player = g_shim.ringtone_player.load();
    ASSERT_GE(player, 0);

    for (const std::string& bad : {garbage, dir + "/missing.wav", dir}) {
        EXPECT_NE(shim_set_ringtone(bad.c_str()), 0) << bad;
        EXPECT_EQ(g_shim.ringtone_player.load(), player) << bad;
        EXPECT_STREQ(g_shim.ringtone_path, good.c_str()) << bad;
        EXPECT_GE(pjsua_player_get_conf_port(player), 0) << bad;
    }

    // A new ringtone replaces the player; the old one is gone from the bridge.
    ASSERT_EQ(shim_set_ringtone(other.c_str()), 0);
    EXPECT_NE(g_shim.ringtone_player.load(), player);
    EXPECT_STREQ(g_shim.ringtone_path, other.c_str());
    EXPECT_EQ(player_count(), 1u);

    // The empty text brings back the built-in ring.
    ASSERT_EQ(shim_set_ringtone(""), 0);
    EXPECT_EQ(g_shim.ringtone_player.load(), -1);
    EXPECT_STREQ(g_shim.ringtone_path, "");
    EXPECT_EQ(player_count(), 0u);
    Sipp caller("media_uac_incoming.xml");
    const int call = ring_in(caller);
    ASSERT_GE(call, 0) << caller.log();
    EXPECT_TRUE(eventually([] { return sounds(g_shim.ring_tone); }));
    decline(call, caller);
}

// pjsua 2.12.1 opens no player for a path of 260 bytes or more (PJ_MAXPATH): such a
// ringtone is refused and the one before stays, on the bridge and on the ring device.
TEST_F(ShimRing, OverlongRingtonePathIsRefusedAndThePreviousRingtoneStays) {
    const std::string base = dir + "/" + std::string(200 - dir.size(), 'd');
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // The longest path pjsua takes is 259 bytes; one more is too long.
    const std::string fits = base + "/" + std::string(259 - base.size() - 1, 'f');
    const std::string just_too_long = base + "/" + std::string(260 - base.size() - 1, 'g');
    std::string deep = base;
    while (deep.size() < 600) {
        deep += "/" + std::string(100, 'e');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string too_long = deep + "/ring.wav";
    ASSERT_EQ(fits.size(), 259u);
    ASSERT_EQ(just_too_long.size(), 260u);
    quenby::test::write_tone_wav(fits, 8000, 1, 0.5, 523);
    quenby::test::write_tone_wav(just_too_long, 16000, 1, 0.5, 523);
    quenby::test::write_tone_wav(too_long, 16000, 1, 0.5, 523);

    ASSERT_EQ(shim_set_ringtone(fits.c_str()), 0);
    EXPECT_EQ(std::string(g_shim.ringtone_path), fits);
    const int player = g_shim.ringtone_player.load();
    for (const std::string& path : {just_too_long, too_long}) {
        EXPECT_EQ(shim_set_ringtone(path.c_str()), PJ_ENAMETOOLONG) << path.size();
        EXPECT_EQ(g_shim.ringtone_player.load(), player);
        EXPECT_EQ(std::string(g_shim.ringtone_path), fits);
    }

    // The ring device still plays the 8 kHz file kept from before.
    ASSERT_EQ(shim_set_ring_device(ring_null), 0);
    Sipp caller("media_uac_incoming.xml");
    const int call = ring_in(caller);
    ASSERT_GE(call, 0) << caller.log();
    ASSERT_TRUE(eventually(ring_device_rings));
    pjmedia_aud_param param;
    ASSERT_EQ(pjmedia_aud_stream_get_param(pjmedia_snd_port_get_snd_stream(g_shim.ring_sound_port.load()), &param),
              PJ_SUCCESS);
    EXPECT_EQ(param.clock_rate, 8000u);
    decline(call, caller);
}

TEST_F(ShimRing, RingDeviceChoice) {
    const int count = shim_audio_device_count();
    struct Case {
        int index;
        int status;
        int ring_device;  // afterwards
    };
    const Case cases[] = {
        {ring_null, 0, ring_null},   {capture_only, SHIM_EINVAL, ring_null}, {count, SHIM_EINVAL, ring_null},
        {count + 5, SHIM_EINVAL, ring_null}, {100000, SHIM_EINVAL, ring_null}, {stereo_only, 0, stereo_only},
        {-1, 0, -1},
        {ring_null, 0, ring_null},   {-7, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shim_set_ring_device(c.index), c.status) << c.index;
        EXPECT_EQ(g_shim.ring_device.load(), c.ring_device) << c.index;
    }

    // -1 removed the ring device: a call rings through the bridge.
    Sipp caller("media_uac_incoming.xml");
    const int call = ring_in(caller);
    ASSERT_GE(call, 0) << caller.log();
    ASSERT_TRUE(eventually([] { return sounds(g_shim.ring_tone); }));
    EXPECT_FALSE(ring_device_rings());

    // Choosing a ring device or a ringtone stops the ringing in progress; it does not start
    // again before the next call.
    ASSERT_EQ(shim_set_ring_device(ring_null), 0);
    EXPECT_TRUE(bridge_quiet());
    EXPECT_FALSE(ring_device_rings());
    ASSERT_EQ(shim_set_ringtone(wav("ring.wav", 16000, 1, 0.5).c_str()), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(bridge_quiet());
    EXPECT_FALSE(ring_device_rings());
    decline(call, caller);
}

// Nothing of the tones and the ring device outlives a shut-down.
::testing::AssertionResult torn_down() {
    for (const ShimTone* t : {&g_shim.ringback_tone, &g_shim.ring_tone, &g_shim.waiting_tone}) {
        if (t->port.load() || t->slot.load() != -1 || t->playing.load()) {
            return ::testing::AssertionFailure() << "a tone outlives the shut-down";
        }
    }
    if (!ring_device_released()) return ::testing::AssertionFailure() << "the ring device outlives the shut-down";
    if (g_shim.ringtone_playing.load()) return ::testing::AssertionFailure() << "the ringtone flag stays set";
    return ::testing::AssertionSuccess();
}

// The tone sounds: it is connected to the sound device and the bridge takes audio from it.
::testing::AssertionResult heard(const ToneCase& c) {
    if (!eventually([&] { return sounds(c.tone); })) {
        return ::testing::AssertionFailure() << c.name << " is not connected to the sound device";
    }
    // Within one cycle of its pattern the bridge must see signal from the port.
    if (!eventually([&] { return quenby::test::conf_levels(c.tone.slot.load()).from_port > 0; },
                    std::chrono::milliseconds(c.cycle_ms + 3000))) {
        return ::testing::AssertionFailure() << c.name << " produces no audio";
    }
    return ::testing::AssertionSuccess();
}

void ShimRing::ringback_sounds() {
    Sipp callee("media_uas_ringing.xml");
    callee.serve({"-d", "3000"});
    int call = -1;
    ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_RINGING, call)) << callee.log();
    EXPECT_TRUE(heard(kRingback));
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call));
}

void ShimRing::ring_and_waiting_tones_sound() {
    const std::string shim_uri = "sip:quenby@127.0.0.1:" + std::to_string(quenby::test::shim_udp_port());
    const size_t before = incoming_count();
    PjsuaApp first_caller({shim_uri});
    const int first = next_incoming(before);
    ASSERT_GE(first, 0) << first_caller.log();
    EXPECT_TRUE(heard(kRing));
    ASSERT_EQ(shim_answer(first), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, first)) << first_caller.log();
    {
        Sipp second_caller("media_uac_incoming.xml");
        const int second = ring_in(second_caller);
        ASSERT_GE(second, 0) << second_caller.log();
        EXPECT_TRUE(heard(kWaiting));
        decline(second, second_caller);
    }
    ASSERT_EQ(shim_hangup(first), 0);
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, first));
    first_caller.quit();
}

// Quitting while pjsua's threads still report calls: an outgoing call hears ringback while
// its peer answers or refuses at that moment, or incoming calls ring on the ring device while
// a caller gives up at that moment (and pjsua's own teardown ends the rest). Every round
// starts again; afterwards every tone still sounds.
TEST_F(ShimRing, QuitWhileRingingThenEveryToneSoundsAfterRestart) {
    auto restart = [&] {
        shim_shutdown();
        EXPECT_TRUE(torn_down());
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
        log.clear();
    };
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The moment of quitting moves through the peer's answer from round to round.
        const auto jitter = std::chrono::milliseconds(round * 100);

        for (const char* scenario : {"uas_answer.xml", "media_uas_ringing.xml"}) {
            SCOPED_TRACE(scenario);
            Sipp callee(scenario);
            callee.serve({"-d", "200"});
            int call = -1;
            ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
            ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_RINGING, call)) << callee.log();
            std::this_thread::sleep_for(jitter);
            restart();
        }

        ASSERT_EQ(shim_set_ring_device(ring_null), 0);
        Sipp quitter("uac_cancel.xml");
        Sipp stayer("media_uac_incoming.xml");
        ASSERT_GE(ring_in(stayer), 0) << stayer.log();
        ASSERT_TRUE(eventually(ring_device_rings));
        const size_t seen = incoming_count();
        quitter.call(quenby::test::shim_udp_port(),
                     {"-s", "quenby", "-d", std::to_string(100 + round * 100)});
        ASSERT_GE(next_incoming(seen), 0) << quitter.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + round * 110));
        restart();
    }

    // Every tone sounds after the restarts.
    ASSERT_NO_FATAL_FAILURE(ringback_sounds());
    ASSERT_NO_FATAL_FAILURE(ring_and_waiting_tones_sound());
}

// What the call handlers do to ringing, run on pjsua's worker thread (from a pjsua timer) over
// and over until pjsua's teardown begins, and once more just after: as a call that ends while
// another still rings would.
struct HandlerStorm {
    std::atomic<int> rounds{0};
    std::atomic<bool> finished{false};
};

void storm_ringing(void* user_data) {
    auto* storm = static_cast<HandlerStorm*>(user_data);
    auto handlers = [] {
        quenby::shim::tone_start(g_shim.ringback_tone);
        quenby::shim::start_ringing(0);
        quenby::shim::start_ringing(1);
        quenby::shim::tone_stop(g_shim.ringback_tone);
        quenby::shim::stop_ringing();
        quenby::shim::start_ringing(0);
        quenby::shim::tone_start(g_shim.ringback_tone);
    };
    while (pjsua_get_state() == PJSUA_STATE_RUNNING) {
        handlers();
        quenby::shim::tone_stop(g_shim.ringback_tone);
        quenby::shim::stop_ringing();
        ++storm->rounds;
    }
    handlers();
    storm->finished = true;
}

// Shut-down while pjsua's thread keeps starting and stopping ringing: nothing outlives the
// shut-down (the ring device reopened after the teardown began would keep playing from a
// released pool), and after a restart the ring device and every tone sound again.
TEST_F(ShimRing, QuitWhileHandlersRingThenEverythingSoundsAfterRestart) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool with_ring_device = round % 2 == 0;
        ASSERT_EQ(shim_set_ring_device(with_ring_device ? ring_null : -1), 0);
        HandlerStorm storm;
        ASSERT_EQ(pjsua_schedule_timer2(&storm_ringing, &storm, 0), PJ_SUCCESS);
        ASSERT_TRUE(eventually([&] { return storm.rounds.load() > 20; }));
        shim_shutdown();
        EXPECT_TRUE(storm.finished.load()) << "pjsua's thread must be done when shut-down returns";
        EXPECT_TRUE(torn_down());
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    }

    // The ring device rings again.
    ASSERT_EQ(shim_set_ring_device(ring_null), 0);
    {
        Sipp caller("media_uac_incoming.xml");
        const int call = ring_in(caller);
        ASSERT_GE(call, 0) << caller.log();
        EXPECT_TRUE(eventually(ring_device_rings));
        decline(call, caller);
    }
    ASSERT_EQ(shim_set_ring_device(-1), 0);
    // The ring tone, the call-waiting tone and the ringback tone sound.
    ASSERT_NO_FATAL_FAILURE(ring_and_waiting_tones_sound());
    ASSERT_NO_FATAL_FAILURE(ringback_sounds());
}

// What the bridge says against what the flags say: empty when every tone and the ringtone
// player is connected to the sound device exactly while its flag says it plays.
std::string flags_against_bridge() {
    std::string out;
    const auto check = [&](const char* name, int flag, int slot) {
        const bool connected = conf_connected(slot, 0);
        if ((flag != 0) != connected) {
            out += std::string(name) + (connected ? " is connected but not flagged; " : " is flagged but not connected; ");
        }
    };
    check("ringback", g_shim.ringback_tone.playing.load(), g_shim.ringback_tone.slot.load());
    check("ring", g_shim.ring_tone.playing.load(), g_shim.ring_tone.slot.load());
    check("waiting", g_shim.waiting_tone.playing.load(), g_shim.waiting_tone.slot.load());
    check("ringtone", g_shim.ringtone_playing.load(), player_slot());
    return out;
}

// Call handlers on several threads start and stop the tones and the ringing at once, first
// with the built-in ring and then with a ringtone file: whenever they are all done, what
// sounds is what the flags say.
TEST_F(ShimRing, ConcurrentToneChangesLeaveFlagsAndBridgeAlike) {
    const std::string file = wav("race.wav", 16000, 1, 0.5);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kChanges = 24;
    std::barrier sync(kThreads + 1);
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            shim_register_thread();
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (;;) {
                sync.arrive_and_wait();
                if (done.load()) return;
                for (int i = 0; i < kChanges; ++i) {
                    switch (random() % 5) {
                        case 0: quenby::shim::tone_start(g_shim.ringback_tone); break;
                        case 1: quenby::shim::tone_stop(g_shim.ringback_tone); break;
                        case 2: quenby::shim::start_ringing(0); break;
                        case 3: quenby::shim::start_ringing(1); break;
                        default: quenby::shim::stop_ringing(); break;
                    }
                }
                sync.arrive_and_wait();
            }
        });
    }
    std::string mismatch;
    for (int round = 0; round < kRounds && mismatch.empty(); ++round) {
        if (round == kRounds / 2) {
            EXPECT_EQ(shim_set_ringtone(file.c_str()), 0);
        }
        sync.arrive_and_wait();  // the threads change the tones
        sync.arrive_and_wait();  // they are all done
        mismatch = flags_against_bridge();
        if (!mismatch.empty()) mismatch = "after round " + std::to_string(round) + ": " + mismatch;
    }
    done = true;
    sync.arrive_and_wait();
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(mismatch, "");

    // Everything stops when asked, and the tones sound again afterwards.
    quenby::shim::tone_stop(g_shim.ringback_tone);
    quenby::shim::stop_ringing();
    EXPECT_TRUE(bridge_quiet());
    EXPECT_FALSE(conf_connected(g_shim.ringback_tone.slot.load(), 0));
    ASSERT_EQ(shim_set_ringtone(""), 0);
    ASSERT_NO_FATAL_FAILURE(ring_and_waiting_tones_sound());
}

// A tone flag that a race left set before a shut-down does not silence the tone after the
// next start.
TEST_F(ShimRing, StartResetsEveryToneFlag) {
    shim_shutdown();
    for (ShimTone* t : {&g_shim.ringback_tone, &g_shim.ring_tone, &g_shim.waiting_tone}) t->playing = 1;
    g_shim.ringtone_playing = 1;
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    for (const ShimTone* t : {&g_shim.ringback_tone, &g_shim.ring_tone, &g_shim.waiting_tone}) {
        EXPECT_EQ(t->playing.load(), 0);
    }
    EXPECT_EQ(g_shim.ringtone_playing.load(), 0);
    Sipp caller("media_uac_incoming.xml");
    const int call = ring_in(caller);
    ASSERT_GE(call, 0) << caller.log();
    EXPECT_TRUE(heard(kRing));
    decline(call, caller);
}

}  // namespace
