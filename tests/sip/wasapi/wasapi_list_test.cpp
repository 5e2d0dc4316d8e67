// The driver's device list, default parameters and the checks of stream creation.
#include <pjmedia-audiodev/audiodev_imp.h>

#include <cstring>

#include "wasapi_fixture.h"

namespace quenby::test {
namespace {

using platform::eCapture;
using platform::eRender;

// Caps each entry reports: capture entries report only input latency, render entries report output
// latency and volume, and the default pair reports both sets.
constexpr unsigned kInLatency = PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
constexpr unsigned kOutCaps = PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;

// One wanted list entry: the name plus input count, output count, default rate and caps.
struct Expected {
    std::string name;
    unsigned in, out, rate, caps;
};

// Compares the lists entry by entry, in order. SCOPED_TRACE tags each failure with the wanted
// name, and every entry must come from the WASAPI driver.
void expect_list(const std::vector<pjmedia_aud_dev_info>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(std::string(got[i].name), want[i].name);
        EXPECT_EQ(std::string(got[i].driver), "WASAPI");
        EXPECT_EQ(got[i].input_count, want[i].in);
        EXPECT_EQ(got[i].output_count, want[i].out);
        EXPECT_EQ(got[i].default_samples_per_sec, want[i].rate);
        EXPECT_EQ(got[i].caps, want[i].caps);
    }
}

// The endpoints are added with capture and render interleaved, yet the expected list groups all
// capture endpoints before all render ones, after the default pair.
TEST_F(WasapiTest, ListsTheDefaultPairThenCaptureThenRenderEndpointsAfterTheStacksOwnDevices) {
    // A name of 100 two-byte characters: 200 bytes, cut to the 63 characters that fit 127.
    const std::u16string long_name(100, u'\u00e9');
    sim::add_endpoint(endpoint(eRender, u"r0", u"Speakers", 44100, 2));
    sim::add_endpoint(endpoint(eCapture, u"c0", u"Microphone (USB)", 16000, 1));
    // A missing name (reset, not empty) is expected to list as "WASAPI in 1", carrying the
    // endpoint's position among capture endpoints: c0 is 0, c1 is 1.
    auto unnamed = endpoint(eCapture, u"c1", u"");
    unnamed.friendly_name.reset();
    sim::add_endpoint(unnamed);
    sim::add_endpoint(endpoint(eRender, u"r1", long_name, 48000, 6));
    // Expected as "WASAPI out 2", with 48000 Hz and 2 outputs: an empty name takes the same
    // fallback as a missing one (r2 is render 2), and rate 0 and 0 channels fall back to 48000 and
    // 2.
    sim::add_endpoint(endpoint(eRender, u"r2", u"", 0, 0));  // empty name, rate 0, no channels
    auto unreadable = endpoint(eRender, u"r3", u"HDMI", 96000, 8);
    // An unreadable mix format is expected to list with 48000 Hz and 2 channels instead of its
    // 96000 and 8.
    unreadable.mix_format_readable = false;
    sim::add_endpoint(unreadable);
    // 300 channels is expected to fall back to 2, while the 32000 Hz rate is kept.
    sim::add_endpoint(endpoint(eRender, u"r4", u"Surround", 32000, 300));
    // The default pair is expected to show 1 input, as the default capture c0 has, and 6 outputs
    // and 48000 Hz, as the default render r1 has.
    sim::set_default(eRender, u"r1");
    sim::set_default(eCapture, u"c0");
    start();

    const int first = first_wasapi();
    const auto all = devices();
    ASSERT_GT(first, 0) << "the ALSA devices come first";
    for (int i = 0; i < first; ++i) EXPECT_EQ(std::string(all[static_cast<size_t>(i)].driver), "ALSA");

    // 63 two-byte characters make 126 bytes, the most whole characters that fit in 127 bytes. The
    // expected name is therefore cut on a character boundary, not at byte 127.
    const std::string cut = [] {
        std::string s;
        for (int i = 0; i < 63; ++i) s += "\xC3\xA9";
        return s;
    }();
    expect_list(wasapi_devices(), {
                                      {"Wave mapper", 1, 6, 48000, kInLatency | kOutCaps},
                                      {"Microphone (USB)", 1, 0, 16000, kInLatency},
                                      {"WASAPI in 1", 2, 0, 48000, kInLatency},
                                      {"Speakers", 0, 2, 44100, kOutCaps},
                                      {cut, 0, 6, 48000, kOutCaps},
                                      {"WASAPI out 2", 0, 2, 48000, kOutCaps},
                                      {"HDMI", 0, 2, 48000, kOutCaps},
                                      {"Surround", 0, 2, 32000, kOutCaps},
                                  });
    // The count of 8 is the default pair plus seven endpoints. Passing level 4 makes count() match
    // only lines logged at that level.
    EXPECT_EQ(LogCapture::instance().count("WASAPI found 8 devices:", 4), 1) << LogCapture::instance().dump();
    EXPECT_EQ(LogCapture::instance().count(" dev_id 0: Wave mapper  (in=1, out=6, 48000 Hz)", 4), 1);
    EXPECT_EQ(LogCapture::instance().count("WASAPI initialized", 4), 1);
    // With PJ_LOG_HAS_SENDER as the only decoration, each line carries its sender, so the summary
    // line must come from the driver's source file.
    for (const auto& l : LogCapture::instance().lines()) {
        if (l.text.find("WASAPI found") != std::string::npos) {
            EXPECT_NE(l.text.find("wasapi_dev_win"), std::string::npos);
        }
    }

    // A refresh rebuilds the list from what the system has now.
    sim::remove_endpoint(u"c0");
    // Removing both capture endpoints leaves only render ones after the refresh.
    sim::remove_endpoint(u"c1");
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    const auto after = wasapi_devices();
    // 5 is the five render endpoints. Without any capture endpoint the default pair is not listed,
    // so "Speakers" moves to the front.
    ASSERT_EQ(after.size(), 5u) << "no capture endpoint: no default pair";
    EXPECT_EQ(std::string(after[0].name), "Speakers");
}

TEST_F(WasapiTest, ListIsBoundedAndEmptyWithoutEndpointsOrEnumerator) {
    // 70 endpoints in all, given distinct one-character id suffixes starting at 'A', more than
    // either list can hold.
    for (int i = 0; i < 35; ++i) {
        sim::add_endpoint(endpoint(eCapture, u"c" + std::u16string(1, static_cast<char16_t>(u'A' + i)), u"Mic"));
        sim::add_endpoint(endpoint(eRender, u"r" + std::u16string(1, static_cast<char16_t>(u'A' + i)), u"Out"));
    }
    // The driver's own list holds 64 entries at most...
    pjmedia_aud_dev_factory* f = pjmedia_wasapi_factory(&cp_.factory);
    ASSERT_EQ(f->op->init(f), PJ_SUCCESS);
    // 64 = the default pair + 35 capture endpoints + 28 of the 35 render ones.
    ASSERT_EQ(f->op->get_dev_count(f), 64u);
    pjmedia_aud_dev_info info;
    ASSERT_EQ(f->op->get_dev_info(f, 0, &info), PJ_SUCCESS);
    EXPECT_EQ(std::string(info.name), "Wave mapper");
    // Index 35 is the last capture endpoint (1 + 34); index 36 is the first render one. The
    // default 2 channels give the counts of 2.
    ASSERT_EQ(f->op->get_dev_info(f, 35, &info), PJ_SUCCESS);
    EXPECT_EQ(info.input_count, 2u) << "all 35 capture endpoints, then render ones";
    ASSERT_EQ(f->op->get_dev_info(f, 36, &info), PJ_SUCCESS);
    EXPECT_EQ(info.output_count, 2u);
    // The direct factory is released before start() registers the driver with pjmedia.
    f->op->destroy(f);

    // ...and pjmedia holds 64 devices over all drivers, so the ALSA ones come off the end.
    start();
    const int first = first_wasapi();
    // pjmedia's total is 64 across all drivers, so WASAPI gets what ALSA leaves. With 3 ALSA
    // devices, for example, 61 WASAPI entries remain.
    EXPECT_EQ(wasapi_devices().size(), 64u - static_cast<unsigned>(first));

    // With every endpoint cleared, a refresh must leave no WASAPI entry at all, not even the
    // default pair.
    sim::clear();
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_TRUE(wasapi_devices().empty()) << "users never see simulated devices unless made";

    sim::add_endpoint(endpoint(eRender, u"r", u"Out"));
    // A failing enumerator still lets the refresh succeed: the driver lists nothing and logs a
    // single error at level 2.
    sim::set_enumerator_fails(true);
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_TRUE(wasapi_devices().empty());
    EXPECT_EQ(LogCapture::instance().count("WASAPI: CoCreateInstance(MMDeviceEnumerator) failed (hr=0x80040154)", 2), 1)
        << LogCapture::instance().dump();
}

TEST_F(WasapiTest, DefaultParametersFollowTheEntry) {
    sim::add_endpoint(endpoint(eCapture, u"c", u"Mic", 16000, 1));
    sim::add_endpoint(endpoint(eRender, u"r", u"Out", 44100, 2));
    start();
    const int first = first_wasapi();
    // offset counts from the first WASAPI index (0 the default pair, 1 the capture, 2 the render
    // endpoint). rec and play are offsets too, unless they are PJMEDIA_AUD_INVALID_DEV.
    struct Case {
        int offset;
        pjmedia_dir dir;
        int rec, play;
        unsigned rate, spf, flags;
    } cases[] = {
        {0, PJMEDIA_DIR_CAPTURE_PLAYBACK, 0, 0, 44100, 882, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY},
        {1, PJMEDIA_DIR_CAPTURE, 1, PJMEDIA_AUD_INVALID_DEV, 16000, 320, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY},
        {2, PJMEDIA_DIR_PLAYBACK, PJMEDIA_AUD_INVALID_DEV, 2, 44100, 882, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        pjmedia_aud_param p;
        ASSERT_EQ(pjmedia_aud_dev_default_param(first + c.offset, &p), PJ_SUCCESS);
        EXPECT_EQ(p.dir, c.dir);
        EXPECT_EQ(p.rec_id, c.rec == PJMEDIA_AUD_INVALID_DEV ? c.rec : first + c.rec);
        EXPECT_EQ(p.play_id, c.play == PJMEDIA_AUD_INVALID_DEV ? c.play : first + c.play);
        EXPECT_EQ(p.clock_rate, c.rate);
        // Defaults are mono at 16 bits whatever the endpoint's mix channels (2 here for the render
        // endpoint), with fixed latencies of 100 ms in and 140 ms out.
        EXPECT_EQ(p.channel_count, 1u);
        EXPECT_EQ(p.samples_per_frame, c.spf);
        EXPECT_EQ(p.bits_per_sample, 16u);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.input_latency_ms, 100u);
        EXPECT_EQ(p.output_latency_ms, 140u);
    }
}

// Minimal callbacks. Creation checks that the needed ones are non-null, and play writes silence so
// no stray data reaches the device.
pj_status_t record(void*, pjmedia_frame*) { return PJ_SUCCESS; }
pj_status_t play(void*, pjmedia_frame* f) {
    std::memset(f->buf, 0, f->size);
    return PJ_SUCCESS;
}

TEST_F(WasapiTest, StreamCreationChecksItsParametersInOrder) {
    sim::add_endpoint(endpoint(eCapture, u"c", u"Mic"));
    sim::add_endpoint(endpoint(eRender, u"r", u"Out"));
    start();
    const int mapper = first_wasapi();
    const int mic = mapper + 1;
    const int out = mapper + 2;

    struct Case {
        const char* what;
        std::function<void(pjmedia_aud_param&)> change;
        bool rec_cb = true, play_cb = true;
        pj_status_t expected;
    };
    // Each case breaks one or two fields of a valid base. Where two checks would fail, the
    // expected status names the earlier one, which pins the order: format, then geometry, then
    // callbacks, then the device's direction.
    const Case cases[] = {
        {"8-bit samples", [](auto& p) { p.bits_per_sample = 8; }, true, true, PJMEDIA_EAUD_BADFORMAT},
        {"format before geometry", [](auto& p) { p.bits_per_sample = 8; p.channel_count = 0; }, true, true,
         PJMEDIA_EAUD_BADFORMAT},
        {"an extended format", [](auto& p) { p.flags |= PJMEDIA_AUD_DEV_CAP_EXT_FORMAT; p.ext_fmt.id = PJMEDIA_FORMAT_PCMU; },
         true, true, PJMEDIA_EAUD_BADFORMAT},
        {"no channels", [](auto& p) { p.channel_count = 0; }, true, true, PJ_EINVAL},
        {"257 channels", [](auto& p) { p.channel_count = 257; p.samples_per_frame = 257 * 10; }, true, true, PJ_EINVAL},
        {"rate 0", [](auto& p) { p.clock_rate = 0; }, true, true, PJ_EINVAL},
        {"no samples", [](auto& p) { p.samples_per_frame = 0; }, true, true, PJ_EINVAL},
        {"1000 samples in 3 channels", [](auto& p) { p.channel_count = 3; p.samples_per_frame = 1000; }, true, true,
         PJ_EINVAL},
        {"a frame above a second", [](auto& p) { p.samples_per_frame = 48001; }, true, true, PJ_EINVAL},
        {"geometry before callbacks", [](auto& p) { p.clock_rate = 0; }, false, false, PJ_EINVAL},
        {"no record callback", [](auto&) {}, false, true, PJ_EINVAL},
        {"no play callback", [](auto&) {}, true, false, PJ_EINVAL},
        {"callbacks before the device",
         [&](auto& p) { p.dir = PJMEDIA_DIR_PLAYBACK; p.play_id = mic; }, true, false, PJ_EINVAL},
        {"playback on a capture endpoint",
         [&](auto& p) { p.dir = PJMEDIA_DIR_PLAYBACK; p.play_id = mic; }, true, true, PJMEDIA_EAUD_INVDEV},
        {"capture on a render endpoint",
         [&](auto& p) { p.dir = PJMEDIA_DIR_CAPTURE; p.rec_id = out; }, true, true, PJMEDIA_EAUD_INVDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_aud_param p;
        ASSERT_EQ(pjmedia_aud_dev_default_param(mapper, &p), PJ_SUCCESS);
        // The valid base is 48000 Hz with 960 samples, 20 ms of mono.
        p.clock_rate = 48000;
        p.samples_per_frame = 960;
        c.change(p);
        pjmedia_aud_stream* stream = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&p, c.rec_cb ? &record : nullptr, c.play_cb ? &play : nullptr, nullptr,
                                            &stream),
                  c.expected);
        // Every refused creation must leave the out-pointer null.
        EXPECT_EQ(stream, nullptr);
    }
}

// With one render endpoint and no capture endpoint the factory lists no default pair, so its count
// is 1 and index 1 is already out of range.
TEST_F(WasapiTest, NullArgumentsAreRefusedWithTheAssertionLine) {
    sim::add_endpoint(endpoint(eRender, u"r", u"Out"));
    pjmedia_aud_dev_factory* f = pjmedia_wasapi_factory(&cp_.factory);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->op->init(f), PJ_SUCCESS);
    EXPECT_EQ(f->op->get_dev_count(f), 1u);
    pjmedia_aud_stream* stream = nullptr;
    // A null parameter block is expected to return PJ_EINVAL and to log the failed condition at
    // level 1, not to end the process.
    EXPECT_EQ(f->op->create_stream(f, nullptr, &record, &play, nullptr, &stream), PJ_EINVAL);
    pjmedia_aud_dev_info info;
    EXPECT_EQ(f->op->get_dev_info(f, 1, &info), PJMEDIA_EAUD_INVDEV);
    pjmedia_aud_param param;
    EXPECT_EQ(f->op->default_param(f, 5, &param), PJMEDIA_EAUD_INVDEV);
    EXPECT_EQ(f->op->destroy(f), PJ_SUCCESS);

    auto& log = LogCapture::instance();
    EXPECT_EQ(log.count("Assert failed: param && p_strm", 1), 1) << log.dump();
    // Two lines, one each from get_dev_info at index 1 and default_param at index 5.
    EXPECT_EQ(log.count("Assert failed: index < wf->dev_count", 1), 2);
    // Each assertion line names the driver's source file as its sender, because the fixture logs
    // with the sender decoration.
    EXPECT_GE(log.count("wasapi_dev_win.cpp"), 3) << "the source file is the sender\n" << log.dump();
}

}  // namespace
}  // namespace quenby::test
