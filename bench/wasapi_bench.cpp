// Streams through the WASAPI driver on simulated endpoints at 10 ms periods with every core
// busy, beside a stream of pjmedia's ALSA driver on the null device and pjmedia's own media
// clock (what pjsua's null sound device runs on) in the same run, and prints how many
// frames came on time and the wake-up jitter of each thread. ALSA's null device keeps no
// time, so its thread calls back as fast as it can: its row shows that, not a clock.
//   build/test/bench/wasapi_bench [seconds [no-alsa]]   (60 s by default; no-alsa leaves the
//   ALSA stream out, whose thread spins at real-time priority when the process may use it)
#include <pjlib.h>
#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "platform/core_audio_sim.h"
#include "wasapi_dev_win.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sim = quenby::platform::sim;

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kFrame = 480;  // 10 ms, mono

// Callback times of one stream, kept without allocating on the audio thread.
struct Timeline {
    std::vector<Clock::time_point> play;
    std::vector<Clock::time_point> rec;
    std::atomic<size_t> plays{0};
    std::atomic<size_t> recs{0};
    explicit Timeline(size_t capacity) : play(capacity), rec(capacity) {}

    static pj_status_t on_rec(void* user, pjmedia_frame*) {
        auto* t = static_cast<Timeline*>(user);
        const size_t i = t->recs.load();
        if (i < t->rec.size()) t->rec[i] = Clock::now();
        t->recs = i + 1;
        return PJ_SUCCESS;
    }
    static pj_status_t on_play(void* user, pjmedia_frame* f) {
        auto* t = static_cast<Timeline*>(user);
        const size_t i = t->plays.load();
        if (i < t->play.size()) t->play[i] = Clock::now();
        t->plays = i + 1;
        auto* s = static_cast<std::int16_t*>(f->buf);
        for (size_t k = 0; k < f->size / 2; ++k) s[k] = static_cast<std::int16_t>((i * kFrame + k) % 2000);
        return PJ_SUCCESS;
    }
};

void on_clock(const pj_timestamp*, void* user) {
    auto* t = static_cast<Timeline*>(user);
    const size_t i = t->plays.load();
    if (i < t->play.size()) t->play[i] = Clock::now();
    t->plays = i + 1;
}

struct Jitter {
    double p50 = 0, p99 = 0, worst = 0;
};

// How late each callback ran against the 10 ms grid of its clock, in milliseconds, less the
// smallest lateness seen: the thread's wake-up jitter. The first second is left out:
// buffers fill then.
Jitter jitter(const std::vector<Clock::time_point>& times, size_t count) {
    std::vector<double> late;
    count = std::min(count, times.size());
    for (size_t i = 100; i < count; ++i) {
        const auto due = times[0] + std::chrono::microseconds(10000 * i);
        late.push_back(std::chrono::duration<double, std::milli>(times[i] - due).count());
    }
    if (late.empty()) return {};
    const double least = *std::min_element(late.begin(), late.end());
    for (double& v : late) v -= least;
    std::sort(late.begin(), late.end());
    auto at = [&](double q) {
        return late[std::min(late.size() - 1, static_cast<size_t>(q * static_cast<double>(late.size())))];
    };
    return {at(0.50), at(0.99), late.back()};
}

int device_named(const std::string& driver, const std::string& name) {
    for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
        pjmedia_aud_dev_info info;
        if (pjmedia_aud_dev_get_info(static_cast<int>(i), &info) != PJ_SUCCESS) continue;
        if (driver == info.driver && name == info.name) return static_cast<int>(i);
    }
    return -1;
}

pjmedia_aud_stream* open(int rec, int play, Timeline& t) {
    pjmedia_aud_param p;
    pjmedia_aud_dev_default_param(play, &p);
    p.dir = rec >= 0 ? PJMEDIA_DIR_CAPTURE_PLAYBACK : PJMEDIA_DIR_PLAYBACK;
    p.rec_id = rec;
    p.play_id = play;
    p.clock_rate = kRate;
    p.channel_count = 1;
    p.samples_per_frame = kFrame;
    p.bits_per_sample = 16;
    pjmedia_aud_stream* stream = nullptr;
    const pj_status_t status = pjmedia_aud_stream_create(&p, &Timeline::on_rec, &Timeline::on_play, &t, &stream);
    if (status != PJ_SUCCESS) {
        std::fprintf(stderr, "stream on %d/%d not opened: %d\n", rec, play, status);
        return nullptr;
    }
    return stream;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    quenby::test::use_asoundrc(quenby::test::kTestDevices);
    pj_init();
    pj_log_set_level(1);
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, nullptr, 0);
    sim::EndpointSpec render;
    render.flow = quenby::platform::eRender;
    render.id = u"r";
    render.friendly_name = u"Bench speakers";
    sim::EndpointSpec capture = render;
    capture.flow = quenby::platform::eCapture;
    capture.id = u"c";
    capture.friendly_name = u"Bench microphone";
    sim::add_endpoint(capture);
    sim::add_endpoint(render);
    sim::connect_loopback(u"r", u"c");
    pjmedia_aud_subsys_init(&cp.factory);
    pjmedia_aud_register_factory(&pjmedia_wasapi_factory);

    const int mic = device_named("WASAPI", "Bench microphone");
    const int speakers = device_named("WASAPI", "Bench speakers");
    const bool with_alsa = !(argc > 2 && std::string(argv[2]) == "no-alsa");
    const int alsa_null = with_alsa ? device_named("ALSA", "ringnull") : -1;
    const size_t capacity = static_cast<size_t>(seconds) * 400 + 1000;
    Timeline wasapi(capacity), alsa(capacity), clock_times(capacity);
    pj_pool_t* pool = pj_pool_create(&cp.factory, "bench", 1000, 1000, nullptr);
    pjmedia_clock* media_clock = nullptr;
    pjmedia_clock_create(pool, kRate, 1, kFrame, 0, &on_clock, &clock_times, &media_clock);
    pjmedia_aud_stream* ws = open(mic, speakers, wasapi);
    pjmedia_aud_stream* as = alsa_null >= 0 ? open(-1, alsa_null, alsa) : nullptr;
    if (!ws) return 1;

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        load.emplace_back([&] {
            volatile std::uint64_t x = 1;
            while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1442695040888963407ull;
        });
    }
    std::this_thread::sleep_for(200ms);

    const auto played0 = sim::frames_played(u"r");
    const auto missed0 = sim::frames_missed(u"r");
    const auto t0 = Clock::now();
    pjmedia_aud_stream_start(ws);
    if (as) pjmedia_aud_stream_start(as);
    if (media_clock) pjmedia_clock_start(media_clock);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    pjmedia_aud_stream_stop(ws);
    if (as) pjmedia_aud_stream_stop(as);
    if (media_clock) pjmedia_clock_stop(media_clock);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : load) t.join();

    const double played = static_cast<double>(sim::frames_played(u"r") - played0);
    const double missed = static_cast<double>(sim::frames_missed(u"r") - missed0);
    const double expected_frames = elapsed * 100.0;
    std::printf("WASAPI over simulated endpoints, %d s at 10 ms periods, %u busy threads\n", seconds, cores);
    std::printf("  render: %.0f of %.0f device periods found audio queued (%.3f %% on time), %.0f frames missed\n",
                (played + missed) / kFrame - missed / kFrame, (played + missed) / kFrame,
                100.0 * played / std::max(1.0, played + missed), missed);
    std::printf("  capture: %zu frames delivered for %.0f expected (%.3f %%)\n", wasapi.recs.load(), expected_frames,
                100.0 * static_cast<double>(wasapi.recs.load()) / expected_frames);
    std::printf("%-28s %10s %10s %10s %10s\n", "wake-up jitter (ms)", "callbacks", "p50", "p99", "worst");
    const Jitter wp = jitter(wasapi.play, wasapi.plays.load());
    const Jitter wr = jitter(wasapi.rec, wasapi.recs.load());
    std::printf("%-28s %10zu %10.3f %10.3f %10.3f\n", "WASAPI play callback", wasapi.plays.load(), wp.p50, wp.p99, wp.worst);
    std::printf("%-28s %10zu %10.3f %10.3f %10.3f\n", "WASAPI record callback", wasapi.recs.load(), wr.p50, wr.p99, wr.worst);
    if (as) {
        // No clock to be late against: the median gap between its callbacks shows its pace.
        std::vector<double> gaps;
        const size_t n = std::min(alsa.plays.load(), alsa.play.size());
        for (size_t i = 1; i < n; ++i) {
            gaps.push_back(std::chrono::duration<double, std::milli>(alsa.play[i] - alsa.play[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        std::printf("%-28s %10zu   (no clock: median gap %.4f ms, %.0f callbacks a second)\n", "ALSA null play callback",
                    alsa.plays.load(), gaps.empty() ? 0.0 : gaps[gaps.size() / 2],
                    static_cast<double>(alsa.plays.load()) / elapsed);
    } else {
        std::printf("ALSA null device: %s\n", with_alsa ? "not found" : "left out");
    }
    if (media_clock) {
        const Jitter cj = jitter(clock_times.play, clock_times.plays.load());
        std::printf("%-28s %10zu %10.3f %10.3f %10.3f\n", "pjmedia media clock", clock_times.plays.load(), cj.p50,
                    cj.p99, cj.worst);
        pjmedia_clock_destroy(media_clock);
    }
    pjmedia_aud_stream_destroy(ws);
    if (as) pjmedia_aud_stream_destroy(as);
    pjmedia_aud_subsys_shutdown();
    pj_pool_release(pool);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
    return 0;
}
