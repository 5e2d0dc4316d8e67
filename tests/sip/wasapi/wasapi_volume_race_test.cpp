// A stream's volume and parameters while callers on other threads change and read the
// volume and the audio thread keeps reporting failures of its play callback. This program
// is also built with ThreadSanitizer (wasapi_volume_race_test_tsan), which reports any
// access to the stream's parameters that the driver leaves unordered.
#include <cmath>
#include <cstring>

#include "wasapi_driver_fixture.h"

namespace quenby::test {
namespace {

using platform::eRender;

// A playback stream whose play callback fails on every fifth frame, which stops the stream
// and makes the audio thread publish an error event built from the stream's parameters.
struct FailingStream {
    pjmedia_aud_stream* stream = nullptr;
    std::atomic<unsigned> frames{0};
    std::mutex mutex;
    std::vector<pjmedia_event_aud_dev_err_data> reports;

    ~FailingStream() { close(); }
    pj_status_t open(const pjmedia_aud_param& p) {
        const pj_status_t status = pjmedia_aud_stream_create(&p, nullptr, &play, this, &stream);
        if (status == PJ_SUCCESS) pjmedia_event_subscribe(nullptr, &on_event, this, stream);
        return status;
    }
    pj_status_t close() {
        if (!stream) return PJ_SUCCESS;
        pjmedia_event_unsubscribe(nullptr, &on_event, this, stream);
        const pj_status_t status = pjmedia_aud_stream_destroy(stream);
        stream = nullptr;
        return status;
    }

    static pj_status_t play(void* user, pjmedia_frame* f) {
        auto* self = static_cast<FailingStream*>(user);
        std::memset(f->buf, 0, f->size);
        return ++self->frames % 5 == 0 ? PJ_ENOTSUP : PJ_SUCCESS;
    }
    static pj_status_t on_event(pjmedia_event* e, void* user) {
        auto* self = static_cast<FailingStream*>(user);
        std::lock_guard lock(self->mutex);
        self->reports.push_back(e->data.aud_dev_err);
        return PJ_SUCCESS;
    }
    size_t failures() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

// Threads that call the stream until they are told to stop; they are stopped and joined
// however the test ends.
class Callers {
public:
    ~Callers() { stop(); }
    void add(std::function<void()> call) {
        threads_.emplace_back([this, call = std::move(call)] {
            pj_thread_desc desc{};  // pjlib wants to know every thread that calls it
            pj_thread_t* self = nullptr;
            pj_thread_register("caller", desc, &self);
            while (!done_.load()) {
                call();
                ++calls_;
            }
        });
    }
    int calls() const { return calls_.load(); }
    void stop() {
        done_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> calls_{0};
    std::vector<std::thread> threads_;
};

using WasapiVolumeRace = WasapiDriverTest;

TEST_F(WasapiVolumeRace, VolumeCallsWhileThePlayCallbackKeepsFailing) {
    sim::add_endpoint(endpoint(eRender, u"r", u"Speakers"));
    start();
    const int speakers = first_wasapi();
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(speakers, &p), PJ_SUCCESS);
    ASSERT_EQ(p.dir, PJMEDIA_DIR_PLAYBACK);

    // Setters set volumes of their own (0..49, 50..99); a reader reads the volume and the
    // parameters back.
    const struct {
        const char* name;
        unsigned setters;
        bool reader;
    } cases[] = {{"one setter", 1, false}, {"two setters and a reader", 2, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FailingStream s;
        ASSERT_EQ(s.open(p), PJ_SUCCESS);
        {
            Callers callers;
            for (unsigned setter = 0; setter < k.setters; ++setter) {
                callers.add([&s, setter, i = 0u]() mutable {
                    const unsigned v = setter * 50 + i++ % 50;
                    EXPECT_EQ(pjmedia_aud_stream_set_cap(s.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
                              PJ_SUCCESS);
                });
            }
            if (k.reader) {
                callers.add([&s, speakers] {
                    unsigned v = 999;
                    EXPECT_EQ(pjmedia_aud_stream_get_cap(s.stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
                              PJ_SUCCESS);
                    EXPECT_LE(v, 100u);
                    pjmedia_aud_param now;
                    EXPECT_EQ(pjmedia_aud_stream_get_param(s.stream, &now), PJ_SUCCESS);
                    EXPECT_EQ(now.play_id, speakers);
                });
            }
            // Start the stream again after every failure, until it has failed 25 times.
            size_t seen = 0;
            while (seen < 25) {
                ASSERT_EQ(pjmedia_aud_stream_start(s.stream), PJ_SUCCESS);
                ASSERT_TRUE(LogCapture::eventually_true([&] { return s.failures() > seen; }, 20s))
                    << "failure " << seen + 1;
                seen = s.failures();
            }
            // However slow the machine, the callers were at work while the stream failed.
            ASSERT_TRUE(LogCapture::eventually_true([&] { return callers.calls() >= 50; }, 30s));
        }

        {
            std::lock_guard lock(s.mutex);
            for (const auto& e : s.reports) {
                EXPECT_EQ(e.dir, PJMEDIA_DIR_PLAYBACK);
                EXPECT_EQ(e.id, speakers) << "the event names pjmedia's index of the device";
                EXPECT_EQ(e.status, PJ_ENOTSUP) << "the event carries the callback's status";
            }
        }
        // The parameters hold the volume that the device got last.
        pjmedia_aud_param now;
        ASSERT_EQ(pjmedia_aud_stream_get_param(s.stream, &now), PJ_SUCCESS);
        EXPECT_TRUE(now.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
        EXPECT_EQ(now.output_vol, static_cast<unsigned>(std::lround(sim::volume(u"r") * 100.0f)));
        EXPECT_EQ(s.close(), PJ_SUCCESS);
    }
}

}  // namespace
}  // namespace quenby::test
