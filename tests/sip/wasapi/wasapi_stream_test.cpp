// Streams of the driver through pjmedia's API: audio through the simulated endpoints, the
// volume, the watchdog, device removal, the mailbox's limits and opening failures.
#include <cstring>

#include "platform/avrt.h"
#include "platform/com.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "wasapi_fixture.h"

namespace quenby::test {
namespace {

using platform::eCapture;
using platform::eRender;
using platform::REFERENCE_TIME;

// A copy of the aud_dev_err fields of a received event, kept after the event itself is gone.
struct SeenEvent {
    pjmedia_event_type type;
    pjmedia_dir dir;
    int id;
    pj_status_t status;
};

// A stream's callbacks: plays a ramp (1 to 30000) on every channel and keeps what it records.
struct Client {
    // Set by open() before the stream exists, because both callbacks stride through interleaved
    // frames by this count.
    unsigned channels = 1;
    unsigned frame_bytes = 0;
    std::mutex mutex;
    std::vector<std::int16_t> captured;  // first channel
    std::vector<pj_uint64_t> rec_stamps;
    std::vector<pj_uint64_t> play_stamps;
    std::vector<unsigned> rec_sizes;
    std::vector<SeenEvent> events;
    std::atomic<int> rec_frames{0};
    std::atomic<int> play_frames{0};
    // A play counter that persists across callbacks. ramp % 30000 + 1 yields 1 to 30000 and never
    // 0, so played signal can be told from silence in the capture.
    std::uint32_t ramp = 0;
    pjmedia_aud_stream* stream = nullptr;
    // Optional extra work inside the play callback; its status is the callback's.
    std::function<pj_status_t()> on_play;

    // f->size is in bytes, so f->size / 2 int16 samples are present. Stepping by channels keeps
    // only the first channel: 1920 bytes in stereo give 960 samples, of which 480 are kept.
    static pj_status_t record(void* user, pjmedia_frame* f) {
        auto* c = static_cast<Client*>(user);
        std::lock_guard lock(c->mutex);
        c->rec_sizes.push_back(static_cast<unsigned>(f->size));
        c->rec_stamps.push_back(f->timestamp.u64);
        const auto* s = static_cast<const std::int16_t*>(f->buf);
        for (size_t i = 0; i < f->size / 2; i += c->channels) c->captured.push_back(s[i]);
        ++c->rec_frames;
        return PJ_SUCCESS;
    }
    // Writes the same ramp value on every channel of a sample frame, so whichever channel comes
    // back reads as the ramp. on_play runs after the lock is released, so it may block without
    // blocking record() or seen().
    static pj_status_t play(void* user, pjmedia_frame* f) {
        auto* c = static_cast<Client*>(user);
        {
            std::lock_guard lock(c->mutex);
            c->play_stamps.push_back(f->timestamp.u64);
            auto* s = static_cast<std::int16_t*>(f->buf);
            for (size_t i = 0; i < f->size / 2; i += c->channels) {
                const auto v = static_cast<std::int16_t>(c->ramp++ % 30000 + 1);
                for (unsigned ch = 0; ch < c->channels; ++ch) s[i + ch] = v;
            }
        }
        ++c->play_frames;
        return c->on_play ? c->on_play() : PJ_SUCCESS;
    }
    // The aud_dev_err fields are read whatever the event type; tests check the type separately.
    static pj_status_t on_event(pjmedia_event* e, void* user) {
        auto* c = static_cast<Client*>(user);
        std::lock_guard lock(c->mutex);
        c->events.push_back({e->type, e->data.aud_dev_err.dir, e->data.aud_dev_err.id, e->data.aud_dev_err.status});
        return PJ_SUCCESS;
    }
    // Both accessors return copies made under the lock, so a test can inspect them while callbacks
    // keep appending.
    std::vector<SeenEvent> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::int16_t> samples() {
        std::lock_guard lock(mutex);
        return captured;
    }
};

class WasapiStream : public WasapiTest {
protected:
    // A capture endpoint "c", a render endpoint "r" fed back into it, both defaults.
    void two_endpoints(unsigned rate = 48000, unsigned channels = 2) {
        sim::add_endpoint(endpoint(eCapture, u"c", u"Mic", rate, channels));
        sim::add_endpoint(endpoint(eRender, u"r", u"Speakers", rate, channels));
        // What "r" plays is fed into "c", so a capture can carry back the played ramp.
        sim::connect_loopback(u"r", u"c");
    }
    // The expected listing is the default pair, then the single capture endpoint, then render
    // endpoints. That holds only while two_endpoints() made the endpoints and any extra ones are
    // render endpoints.
    int mapper() { return first_wasapi(); }
    int mic() { return first_wasapi() + 1; }
    int speakers() { return first_wasapi() + 2; }

    pjmedia_aud_param param(int rec, int play, unsigned rate = 48000, unsigned channels = 2, unsigned ms = 10) {
        pjmedia_aud_param p;
        // Defaults come from the capture device if one is given, else from the playback device. A
        // negative id means "no device in this direction".
        pjmedia_aud_dev_default_param(rec >= 0 ? rec : play, &p);
        p.dir = rec >= 0 && play >= 0 ? PJMEDIA_DIR_CAPTURE_PLAYBACK : (rec >= 0 ? PJMEDIA_DIR_CAPTURE : PJMEDIA_DIR_PLAYBACK);
        p.rec_id = rec;
        p.play_id = play;
        p.clock_rate = rate;
        p.channel_count = channels;
        // samples_per_frame counts all channels. 48000 × 10 / 1000 × 2 = 960, and multiplying
        // first keeps 44100 exact (441 per 10 ms).
        p.samples_per_frame = rate * ms / 1000 * channels;
        // Flags are cleared, so no latency or volume is requested unless a test sets it.
        p.flags = 0;
        return p;
    }

    // Subscribes to events only when creation succeeded, with the stream as publisher and c as
    // user data.
    pj_status_t open(Client& c, const pjmedia_aud_param& p) {
        c.channels = p.channel_count;
        c.frame_bytes = p.samples_per_frame * 2;
        const pj_status_t status = pjmedia_aud_stream_create(&p, &Client::record, &Client::play, &c, &c.stream);
        if (status == PJ_SUCCESS) pjmedia_event_subscribe(nullptr, &Client::on_event, &c, c.stream);
        return status;
    }
    // Unsubscribes before destroying, so no event reaches c once the stream is gone. Safe to call
    // twice because the stream pointer is nulled.
    void close(Client& c) {
        if (!c.stream) return;
        pjmedia_event_unsubscribe(nullptr, &Client::on_event, &c, c.stream);
        EXPECT_EQ(pjmedia_aud_stream_destroy(c.stream), PJ_SUCCESS);
        c.stream = nullptr;
    }
    static bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 15s) {
        return LogCapture::eventually_true(check, timeout);
    }
    LogCapture& log = LogCapture::instance();
};

// The longest run of the ramp, unbroken, in what came back.
size_t longest_ramp(const std::vector<std::int16_t>& s) {
    size_t best = 0, run = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        const bool next = s[i] != 0 && s[i - 1] != 0 && (s[i] == s[i - 1] + 1 || (s[i - 1] == 30000 && s[i] == 1));
        run = next ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST_F(WasapiStream, KnownSignalPlayedComesBackInWholeFramesAtTheDevicesPace) {
    two_endpoints();
    start();
    Client c;
    ASSERT_EQ(open(c, param(mic(), speakers())), PJ_SUCCESS) << log.dump();
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    const auto t0 = std::chrono::steady_clock::now();
    // 72000 first-channel samples at 48 kHz is 1.5 s of capture.
    ASSERT_TRUE(eventually([&] { return c.samples().size() >= 72000; }, 30s)) << "1.5 s recorded";
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(pjmedia_aud_stream_stop(c.stream), PJ_SUCCESS);
    // The count right after stop must still hold 200 ms later.
    const int frames_after_stop = c.rec_frames.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.rec_frames.load(), frames_after_stop) << "a stopped stream calls back no more";

    {
        std::lock_guard lock(c.mutex);
        // 1920 bytes is 480 samples × 2 channels × 2 bytes. Timestamps advance by 480 per frame,
        // the per-channel sample count.
        for (unsigned size : c.rec_sizes) ASSERT_EQ(size, 1920u);
        for (size_t i = 1; i < c.rec_stamps.size(); ++i) ASSERT_EQ(c.rec_stamps[i] - c.rec_stamps[i - 1], 480u);
        for (size_t i = 1; i < c.play_stamps.size(); ++i) ASSERT_EQ(c.play_stamps[i] - c.play_stamps[i - 1], 480u);
        // The device's pace, not the machine's: 150 frames of 10 ms took more than a second.
        EXPECT_GE(elapsed, 1000ms);
        // Upper bound: one frame per 10 ms elapsed, plus 20% and 20 frames of slack.
        EXPECT_LE(static_cast<double>(c.rec_sizes.size()), elapsed.count() / 10.0 * 1.2 + 20);
    }
    // 24000 steps is half a second at 48 kHz.
    EXPECT_GE(longest_ramp(c.samples()), 24000u) << "half a second of the signal came back unbroken";
    EXPECT_EQ(log.count("WASAPI stream started", 4), 1);
    EXPECT_EQ(log.count("WASAPI stream stopped (underruns ", 4), 1);
    close(c);
    EXPECT_EQ(sim::running_clients(u"r"), 0);
    EXPECT_EQ(sim::running_clients(u"c"), 0);
}

TEST_F(WasapiStream, TheDefaultPairOpensTheSystemsDefaults) {
    two_endpoints();
    sim::add_endpoint(endpoint(eRender, u"r2", u"Headphones"));
    sim::set_default(eRender, u"r2");
    start();
    Client c;
    // Using the default pair for both directions opens the system default render endpoint, here
    // "r2" rather than "r", and the only capture endpoint "c".
    ASSERT_EQ(open(c, param(mapper(), mapper())), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    EXPECT_EQ(sim::running_clients(u"r2"), 1);
    EXPECT_EQ(sim::running_clients(u"r"), 0);
    EXPECT_EQ(sim::running_clients(u"c"), 1);
    EXPECT_TRUE(eventually([&] { return c.rec_frames.load() > 10 && c.play_frames.load() > 10; }));
    close(c);
}

TEST_F(WasapiStream, VolumeRoundTrip) {
    two_endpoints();
    sim::add_endpoint(endpoint(eRender, u"mute", u"No volume"));
    sim::set_fault(u"mute", sim::Fault::NoVolume, true);
    start();

    Client c;
    auto p = param(-1, speakers());
    p.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
    // 25 is applied as the scalar 0.25 when the stream is created.
    p.output_vol = 25;
    ASSERT_EQ(open(c, p), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(sim::volume(u"r"), 0.25f) << "the parameters' volume is applied on creation";

    struct Case {
        unsigned set;
        float device;
        unsigned read;
    } cases[] = {{150, 1.0f, 100}, {37, 0.37f, 37}, {0, 0.0f, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.set);
        ASSERT_EQ(pjmedia_aud_stream_set_cap(c.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &k.set), PJ_SUCCESS);
        EXPECT_FLOAT_EQ(sim::volume(u"r"), k.device);
        unsigned v = 999;
        ASSERT_EQ(pjmedia_aud_stream_get_cap(c.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v), PJ_SUCCESS);
        EXPECT_EQ(v, k.read);
        pjmedia_aud_param now;
        ASSERT_EQ(pjmedia_aud_stream_get_param(c.stream, &now), PJ_SUCCESS);
        EXPECT_EQ(now.output_vol, k.read);
        EXPECT_TRUE(now.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
    }
    // Rounding of what the system reports.
    for (auto [level, read] : {std::pair{0.996f, 100u}, {0.994f, 99u}, {0.004f, 0u}}) {
        // Reported levels round to the nearest percent: 0.996 gives 99.6, which rounds to 100;
        // 0.994 gives 99; 0.004 gives 0.
        sim::set_volume(u"r", level);
        unsigned v = 999;
        ASSERT_EQ(pjmedia_aud_stream_get_cap(c.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v), PJ_SUCCESS);
        EXPECT_EQ(v, read) << level;
    }
    unsigned latency = 0;
    // A playback-only stream refuses the input-latency cap.
    EXPECT_EQ(pjmedia_aud_stream_get_cap(c.stream, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &latency), PJMEDIA_EAUD_INVCAP)
        << "a playback stream has no input latency";
    close(c);

    Client capture_only;
    ASSERT_EQ(open(capture_only, param(mic(), -1)), PJ_SUCCESS);
    unsigned v = 50;
    EXPECT_EQ(pjmedia_aud_stream_set_cap(capture_only.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJMEDIA_EAUD_INVCAP);
    close(capture_only);

    Client no_volume;
    // Index 3 is the "mute" endpoint, the second render endpoint after the default pair, "c" and
    // "r". Its NoVolume fault makes both set and get refuse the volume cap.
    ASSERT_EQ(open(no_volume, param(-1, first_wasapi() + 3)), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(no_volume.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(no_volume.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJMEDIA_EAUD_INVCAP);
    close(no_volume);
}

TEST_F(WasapiStream, StalledDeviceIsReportedByTheWatchdogAndALaterStartTriesAgain) {
    two_endpoints();
    start();
    Client c;
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    // The fault is set before start, so the device never delivers events once the stream runs.
    sim::set_fault(u"r", sim::Fault::Frozen, true);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return !c.seen().empty(); }, 20s)) << log.dump();
    const auto events = c.seen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, PJMEDIA_EVENT_AUD_DEV_ERROR);
    EXPECT_EQ(events[0].dir, PJMEDIA_DIR_PLAYBACK);
    EXPECT_EQ(events[0].id, speakers()) << "pjmedia's own index of the device";
    EXPECT_EQ(events[0].status, PJMEDIA_EAUD_SYSERR);
    // While frozen, the driver logs warnings at level 3 after each 500 ms without device events,
    // then one error at level 2 after 3000 ms without playback data, and stops.
    EXPECT_GE(log.count("WASAPI: no device events for 500 ms", 3), 1);
    EXPECT_EQ(log.count("WASAPI: no playback data for 3000 ms, device seems wedged, stopping", 2), 1);
    EXPECT_TRUE(eventually([&] { return sim::running_clients(u"r") == 0; })) << "the stream stopped itself";
    // Waiting a further second proves the stopped stream sends no second event for the same
    // failure.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(c.seen().size(), 1u) << "one report per failure";

    // With the fault cleared, a new start on the same stream must run again.
    sim::set_fault(u"r", sim::Fault::Frozen, false);
    const int played = c.play_frames.load();
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    EXPECT_TRUE(eventually([&] { return c.play_frames.load() > played + 30; })) << "a later start runs again";
    close(c);
}

TEST_F(WasapiStream, UnpluggedMicrophoneStopsTheStreamWithOneReport) {
    two_endpoints();
    start();
    Client c;
    ASSERT_EQ(open(c, param(mic(), -1)), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return c.rec_frames.load() > 5; }));
    // Removing the endpoint mid-stream yields exactly one error log, from whichever capture call
    // saw the removal first, and one event.
    sim::remove_endpoint(u"c");
    ASSERT_TRUE(eventually([&] { return !c.seen().empty(); })) << log.dump();
    std::this_thread::sleep_for(500ms);
    const auto events = c.seen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dir, PJMEDIA_DIR_CAPTURE);
    EXPECT_EQ(events[0].id, mic());
    EXPECT_EQ(events[0].status, PJMEDIA_EAUD_SYSERR);
    EXPECT_EQ(log.count("WASAPI: capture GetNextPacketSize: device removed", 2) +
                  log.count("WASAPI: capture GetBuffer: device removed", 2),
              1)
        << log.dump();
    close(c);
}

TEST_F(WasapiStream, CommandNotAnsweredWithin5000MsTimesOutAndIsWithdrawn) {
    two_endpoints();
    start();
    Client c;
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    // Blocks one play callback for 6500 ms, longer than the 5000 ms a command waits for an answer.
    // The exchange makes only one callback block.
    c.on_play = [&] {
        if (hold.exchange(false)) {
            held = true;
            std::this_thread::sleep_for(6500ms);
            held = false;
        }
        return PJ_SUCCESS;
    };
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    hold = true;
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pjmedia_aud_stream_stop(c.stream), PJ_ETIMEDOUT);
    // At least about 5000 ms must pass before the timeout; 4900 leaves room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
    EXPECT_EQ(log.count("WASAPI: audio thread did not answer command 2", 2), 1);

    // Once the thread is free again the withdrawn stop never runs, and the stream serves on.
    ASSERT_TRUE(eventually([&] { return !held.load(); }));
    const int played = c.play_frames.load();
    EXPECT_TRUE(eventually([&] { return c.play_frames.load() > played + 20; })) << "still running";
    EXPECT_EQ(log.count("WASAPI stream stopped"), 0);
    unsigned v = 0;
    // The mailbox still answers a later command once the thread is free.
    EXPECT_EQ(pjmedia_aud_stream_get_cap(c.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v), PJ_SUCCESS);
    // The 6500 ms hold exceeds the watchdog's 3000 ms, yet no stall is reported.
    EXPECT_TRUE(c.seen().empty()) << "a thread that was held up reports no stall";
    close(c);
}

TEST_F(WasapiStream, DestroyOfAHeldThreadKeepsItsQuitPostedAndRefusesLaterCommands) {
    two_endpoints();
    start();
    Client c;
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Holds the audio thread for up to 30 s, until the test sets release.
    c.on_play = [&] {
        if (hold.exchange(false)) {
            held = true;
            LogCapture::eventually_true([&] { return release.load(); }, 30s);
        }
        return PJ_SUCCESS;
    };
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    // Unsubscribed here because close() is never called for this stream: it is destroyed on
    // another thread.
    pjmedia_event_unsubscribe(nullptr, &Client::on_event, &c, c.stream);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    hold = true;
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    std::atomic<pj_status_t> destroyed{-1};
    std::thread destroyer([&] {
        // The destroyer is a std::thread unknown to pjlib, so it registers first. desc lives for
        // the whole call.
        pj_thread_desc desc{};
        pj_thread_t* self = nullptr;
        pj_thread_register("destroyer", desc, &self);
        destroyed = pjmedia_aud_stream_destroy(c.stream);
    });
    // The quit goes unanswered for 5000 ms; destroy then waits for the thread to end.
    EXPECT_TRUE(eventually([&] { return log.count("WASAPI: audio thread did not answer command 3", 2) == 1; }));
    // While the quit is pending, stop is refused at once instead of being queued.
    EXPECT_EQ(pjmedia_aud_stream_stop(c.stream), PJ_EINVALIDOP) << "a quit is pending";
    release = true;
    destroyer.join();
    EXPECT_EQ(destroyed.load(), PJ_SUCCESS) << "the thread took the quit once free and ended";
    // The stream is already destroyed; clearing the pointer keeps nothing else from using it.
    c.stream = nullptr;
}

TEST_F(WasapiStream, FailedWaitStopsTheStreamAndEndsTheThread) {
    two_endpoints();
    start();
    Client c;
    std::atomic<platform::DWORD> audio_thread{0};
    c.on_play = [&] {
        audio_thread = platform::get_current_thread_id();
        return PJ_SUCCESS;
    };
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return audio_thread.load() != 0; }));
    // Makes the audio thread's next wait fail with error 6. The id was captured from inside the
    // play callback, so the fault hits the right thread.
    platform::sim::fail_next_wait(audio_thread.load(), 6);
    ASSERT_TRUE(eventually([&] { return !c.seen().empty(); })) << log.dump();
    EXPECT_EQ(log.count("WASAPI: wait failed (err=6), stopping", 2), 1);
    const auto events = c.seen();
    EXPECT_EQ(events[0].dir, PJMEDIA_DIR_PLAYBACK);
    EXPECT_EQ(events[0].status, PJMEDIA_EAUD_SYSERR);
    EXPECT_TRUE(eventually([] { return sim::running_clients(u"r") == 0; }));
    // Nobody serves the mailbox any more: a command times out, and destroy finds the thread
    // ended once its quit has gone unanswered.
    EXPECT_EQ(pjmedia_aud_stream_start(c.stream), PJ_ETIMEDOUT);
    close(c);
}

TEST_F(WasapiStream, OperationsFromTheAudioThreadRunDirectlyButDestroyIsRefused) {
    two_endpoints();
    start();
    Client c;
    std::atomic<int> calls{0};
    std::atomic<pj_status_t> destroy_status{PJ_SUCCESS};
    std::atomic<pj_status_t> volume_status{-1};
    c.on_play = [&] {
        // Only the fourth play callback (calls at 3 before the increment) tries destroy and a
        // volume change from the audio thread itself.
        if (calls++ == 3) {
            destroy_status = pjmedia_aud_stream_destroy(c.stream);
            unsigned v = 40;
            volume_status = pjmedia_aud_stream_set_cap(c.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v);
        }
        return PJ_SUCCESS;
    };
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return calls.load() > 30; })) << "the stream lives on";
    // Destroy from the audio thread is refused with PJ_EINVALIDOP, while the volume call succeeds
    // and reaches the device as 0.40.
    EXPECT_EQ(destroy_status.load(), PJ_EINVALIDOP);
    EXPECT_EQ(volume_status.load(), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(sim::volume(u"r"), 0.40f);
    EXPECT_EQ(log.count("WASAPI: the stream cannot be destroyed from its own audio thread", 2), 1);
    close(c);
}

TEST_F(WasapiStream, OpeningFailuresEndTheStreamBeforeItIsHandedOut) {
    two_endpoints();
    sim::add_endpoint(endpoint(eRender, u"gone", u"Gone"));
    start();
    // The listing still holds "gone" at index 3 (default pair, "c", "r", "gone"), but the endpoint
    // is removed before any stream opens it.
    const int gone = first_wasapi() + 3;
    sim::remove_endpoint(u"gone");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int device;
        pj_status_t expected;
        std::string line;
    } cases[] = {
        {"refused format", [] { sim::set_fault(u"r", sim::Fault::RefuseFormat, true); }, speakers(),
         PJMEDIA_EAUD_BADFORMAT, "WASAPI: playback Initialize(48000 Hz, 2 ch, 150 ms) failed (hr=0x88890008)"},
        {"failing activation", [] { sim::set_fault(u"r", sim::Fault::ActivateFails, true); }, speakers(),
         PJMEDIA_EAUD_SYSERR, "WASAPI: IMMDevice::Activate failed (hr=0x80004005)"},
        {"endpoint gone since the listing", [] {}, gone, PJMEDIA_EAUD_INVDEV,
         "WASAPI: open playback endpoint failed (hr=0x80070490)"},
        {"no COM", [] { platform::sim::set_com_fails(true); }, speakers(), PJMEDIA_EAUD_SYSERR, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Both faults on "r" are cleared before each case, and the COM fault after it, so each
        // case sees only its own fault.
        sim::set_fault(u"r", sim::Fault::RefuseFormat, false);
        sim::set_fault(u"r", sim::Fault::ActivateFails, false);
        k.arrange();
        Client c;
        // Every failure must return its status with the stream pointer still null.
        EXPECT_EQ(open(c, param(-1, k.device)), k.expected);
        EXPECT_EQ(c.stream, nullptr);
        if (!k.line.empty()) {
            EXPECT_EQ(log.count(k.line, 2), 1) << log.dump();
        }
        platform::sim::set_com_fails(false);
    }
}

TEST_F(WasapiStream, BufferSizesAndLatenciesFollowTheFramesAndThePeriod) {
    struct Case {
        const char* what;
        // Periods are in REFERENCE_TIME units of 100 ns, so 100000 is 10 ms and 30000 is 3 ms.
        REFERENCE_TIME period, minimum;
        bool capture;
        unsigned frame_ms;
        int latency_ms;  // -1: the parameters set none
        unsigned reported;
        std::string line;
    } cases[] = {
        {"playback, defaults", 100000, 30000, false, 20, -1, 140, "buffer 7680 frames (160 ms)"},
        {"capture, defaults", 100000, 30000, true, 20, -1, 30, "buffer 4800 frames (100 ms)"},
        {"playback, 20 ms asked", 100000, 30000, false, 20, 20, 30, "buffer 2400 frames (50 ms)"},
        {"playback, 20000 ms asked", 100000, 30000, false, 20, 20000, 10000, "buffer 480960 frames (10020 ms)"},
        {"capture, 40 ms frames", 100000, 30000, true, 40, -1, 50, "buffer 7680 frames (160 ms)"},
        {"no period reported", 0, 0, true, 20, -1, 30, "engine period 10 ms (min 0.0 ms)"},
        {"3 ms period", 30000, 30000, false, 20, -1, 140, "engine period 3 ms (min 3.0 ms)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto s = endpoint(k.capture ? eCapture : eRender, u"e", u"Endpoint", 48000, 1);
        s.default_period = k.period;
        s.minimum_period = k.minimum;
        sim::clear();
        sim::add_endpoint(s);
        // The first case starts the subsystem; later ones refresh, so the single endpoint "e" is
        // again the first WASAPI index.
        if (!started_) {
            start();
        } else {
            ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
        }
        const int dev = first_wasapi();
        auto p = k.capture ? param(dev, -1, 48000, 1, k.frame_ms) : param(-1, dev, 48000, 1, k.frame_ms);
        if (k.latency_ms >= 0) {
            p.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
            p.output_latency_ms = static_cast<unsigned>(k.latency_ms);
        }
        Client c;
        ASSERT_EQ(open(c, p), PJ_SUCCESS);
        unsigned latency = 0;
        const auto cap = k.capture ? PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY : PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
        ASSERT_EQ(pjmedia_aud_stream_get_cap(c.stream, cap, &latency), PJ_SUCCESS);
        EXPECT_EQ(latency, k.reported);
        EXPECT_EQ(log.count(k.line, 4), 1) << log.dump();
        close(c);
        // The log is cleared per case, so each case's line must appear exactly once.
        log.clear();
    }
}

TEST_F(WasapiStream, CaptureGathersWholeFramesAcrossPacketsAndSilentPacketsGiveZeros) {
    auto s = endpoint(eCapture, u"c", u"Mic", 48000, 1);
    // 441-frame packets do not divide 480-frame frames, so each delivered frame must be gathered
    // across packet boundaries.
    s.capture_packet_frames = 441;
    sim::add_endpoint(s);
    start();
    std::vector<std::int16_t> fed(48000);
    // A ramp from 1 with no zeros, so any mismatch or inserted silence shows up in the comparison.
    for (size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<std::int16_t>(i % 30000 + 1);
    sim::feed_capture(u"c", fed);
    Client c;
    ASSERT_EQ(open(c, param(first_wasapi(), -1, 48000, 1, 10)), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return c.samples().size() >= 4800; }));
    {
        std::lock_guard lock(c.mutex);
        // 960 bytes is 480 mono samples, one 10 ms frame.
        for (unsigned size : c.rec_sizes) ASSERT_EQ(size, 960u);
        for (size_t i = 0; i < 4800; ++i) ASSERT_EQ(c.captured[i], fed[i]) << i;
    }
    sim::set_fault(u"c", sim::Fault::SilentPackets, true);
    std::this_thread::sleep_for(100ms);
    // Skips two frames (960 mono samples) past the current count, stepping over frames that may
    // straddle the switch to silent packets.
    const size_t from = c.samples().size() + 960;
    ASSERT_TRUE(eventually([&] { return c.samples().size() >= from + 4800; }));
    const auto got = c.samples();
    for (size_t i = from; i < from + 4800; ++i) ASSERT_EQ(got[i], 0) << "silent packets deliver zeros, " << i;
    close(c);
}

TEST_F(WasapiStream, FailingPlayCallbackStopsTheStreamAndTheEventCarriesItsStatus) {
    two_endpoints();
    start();
    Client c;
    std::atomic<int> calls{0};
    // The 40th play callback fails; the event must carry that callback's own status, not a generic
    // error.
    c.on_play = [&] { return ++calls == 40 ? PJ_ENOTSUP : PJ_SUCCESS; };
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return !c.seen().empty(); }));
    const auto events = c.seen();
    EXPECT_EQ(events[0].dir, PJMEDIA_DIR_PLAYBACK);
    EXPECT_EQ(events[0].status, PJ_ENOTSUP);
    EXPECT_EQ(log.count("WASAPI: playback callback failed, stopping", 4), 1) << log.dump();
    EXPECT_TRUE(eventually([&] { return log.count("WASAPI stream stopped") == 1; }));
    std::this_thread::sleep_for(200ms);
    // Exactly 40 calls 200 ms later: the failing frame is the last one requested.
    EXPECT_EQ(calls.load(), 40) << "no frame after the failure";
    close(c);
}

TEST_F(WasapiStream, WithoutTheSchedulerTheThreadFallsBackToItsPriority) {
    two_endpoints();
    platform::sim::set_mmcss_available(false);
    start();
    Client c;
    ASSERT_EQ(open(c, param(-1, speakers())), PJ_SUCCESS);
    // The fallback is logged when the stream is created, before start; the stream still plays.
    EXPECT_EQ(log.count("WASAPI: MMCSS not available, using thread priority", 4), 1);
    ASSERT_EQ(pjmedia_aud_stream_start(c.stream), PJ_SUCCESS);
    EXPECT_TRUE(eventually([&] { return c.play_frames.load() > 20; }));
    close(c);
    // Restored so later tests find the scheduler available again.
    platform::sim::set_mmcss_available(true);
}

}  // namespace
}  // namespace quenby::test
