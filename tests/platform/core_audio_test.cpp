// The simulated Core Audio endpoints as a driver sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/avrt.h"
#include "platform/com.h"
#include "platform/core_audio.h"
#include "platform/core_audio_sim.h"
#include "platform/sync.h"

using namespace quenby::platform;
using namespace std::chrono_literals;

namespace {

// COM is initialised multithreaded for each test, and the simulator is cleared both before and
// after. Endpoints made by one test therefore never show up in the next.
class CoreAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(succeeded(co_initialize_ex(nullptr, COINIT_MULTITHREADED)));
        sim::clear();
    }
    void TearDown() override {
        sim::clear();
        co_uninitialize();
    }

    // Sets only the flow, id and friendly name; all other fields keep the simulator's defaults.
    static sim::EndpointSpec spec(EDataFlow flow, const std::u16string& id, const std::u16string& name) {
        sim::EndpointSpec s;
        s.flow = flow;
        s.id = id;
        s.friendly_name = name;
        return s;
    }

    // The caller owns the enumerator and must Release it.
    IMMDeviceEnumerator* enumerator() {
        IMMDeviceEnumerator* e = nullptr;
        EXPECT_EQ(create_device_enumerator(CLSCTX_ALL, &e), S_OK);
        return e;
    }

    // Lists the active endpoints of one flow in collection order. Each id is freed with
    // co_task_mem_free and each object is released.
    std::vector<std::u16string> ids(EDataFlow flow) {
        std::vector<std::u16string> out;
        IMMDeviceEnumerator* e = enumerator();
        IMMDeviceCollection* list = nullptr;
        EXPECT_EQ(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &list), S_OK);
        UINT32 count = 0;
        // The result is not checked. count stays 0 if the call fails, and the loop then does
        // nothing.
        list->GetCount(&count);
        for (UINT32 i = 0; i < count; ++i) {
            IMMDevice* d = nullptr;
            EXPECT_EQ(list->Item(i, &d), S_OK);
            WCHAR* id = nullptr;
            EXPECT_EQ(d->GetId(&id), S_OK);
            out.emplace_back(id);
            co_task_mem_free(id);
            d->Release();
        }
        list->Release();
        e->Release();
        return out;
    }

    // An initialised client of an endpoint, for 16-bit PCM.
    IAudioClient* client(const std::u16string& id, unsigned rate, unsigned channels, unsigned buffer_ms,
                         HRESULT expected = S_OK) {
        IMMDeviceEnumerator* e = enumerator();
        IMMDevice* d = nullptr;
        EXPECT_EQ(e->GetDevice(id.c_str(), &d), S_OK);
        IAudioClient* c = nullptr;
        EXPECT_EQ(d->Activate(CLSCTX_ALL, &c), S_OK);
        // This is 16-bit PCM. For 48 kHz mono, that gives 96,000 bytes per second and a block
        // align of 2.
        const WAVEFORMATEX f{WAVE_FORMAT_PCM, static_cast<std::uint16_t>(channels), rate, rate * channels * 2,
                             static_cast<std::uint16_t>(channels * 2), 16, 0};
        // The buffer duration is given in 100 ns units, so 160 ms becomes 1,600,000. The client is
        // returned even when Initialize gives the expected failure, and the caller releases it.
        EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, buffer_ms * 10000LL, 0,
                                &f, nullptr),
                  expected);
        d->Release();
        e->Release();
        return c;
    }
};

TEST_F(CoreAudio, NothingIsListedUntilATestMakesEndpoints) {
    EXPECT_TRUE(ids(eRender).empty());
    EXPECT_TRUE(ids(eCapture).empty());
    IMMDeviceEnumerator* e = enumerator();
    IMMDevice* d = nullptr;
    // With no endpoint, asking for a default fails with E_NOTFOUND.
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), E_NOTFOUND);
    e->Release();
}

TEST_F(CoreAudio, ListsActiveEndpointsInOrderWithDefaultsAndNames) {
    sim::add_endpoint(spec(eRender, u"r1", u"Speakers"));
    sim::add_endpoint(spec(eCapture, u"c1", u"Microphone"));
    sim::add_endpoint(spec(eRender, u"r2", u"Headphones"));
    EXPECT_EQ(ids(eRender), (std::vector<std::u16string>{u"r1", u"r2"}));
    EXPECT_EQ(ids(eCapture), (std::vector<std::u16string>{u"c1"}));

    IMMDeviceEnumerator* e = enumerator();
    auto default_id = [&](EDataFlow flow) {
        IMMDevice* d = nullptr;
        EXPECT_EQ(e->GetDefaultAudioEndpoint(flow, eConsole, &d), S_OK);
        WCHAR* id = nullptr;
        d->GetId(&id);
        std::u16string out(id);
        co_task_mem_free(id);
        d->Release();
        return out;
    };
    EXPECT_EQ(default_id(eRender), u"r1") << "the first one without a chosen default";
    sim::set_default(eRender, u"r2");
    EXPECT_EQ(default_id(eRender), u"r2");
    sim::remove_endpoint(u"r2");
    EXPECT_EQ(default_id(eRender), u"r1") << "an unplugged default falls back";
    EXPECT_EQ(ids(eRender), (std::vector<std::u16string>{u"r1"}));

    IMMDevice* d = nullptr;
    ASSERT_EQ(e->GetDevice(u"c1", &d), S_OK);
    IPropertyStore* store = nullptr;
    ASSERT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
    // GetValue fills the variant. prop_variant_clear frees the string it holds.
    PROPVARIANT value;
    ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
    ASSERT_EQ(value.vt, VT_LPWSTR);
    EXPECT_EQ(std::u16string(value.pwszVal), u"Microphone");
    prop_variant_clear(&value);
    store->Release();
    d->Release();
    EXPECT_EQ(e->GetDevice(u"r2", &d), E_NOTFOUND);
    e->Release();
}

TEST_F(CoreAudio, EnumeratorNeedsComAndCanBeMadeToFail) {
    // The fixture initialised COM only on the test's own thread. A fresh thread without COM gets
    // CO_E_NOTINITIALIZED.
    std::thread([] {
        IMMDeviceEnumerator* e = nullptr;
        EXPECT_EQ(create_device_enumerator(CLSCTX_ALL, &e), CO_E_NOTINITIALIZED);
    }).join();
    sim::set_enumerator_fails(true);
    IMMDeviceEnumerator* e = nullptr;
    // When the enumerator is made to fail, the output pointer is left null.
    EXPECT_TRUE(failed(create_device_enumerator(CLSCTX_ALL, &e)));
    EXPECT_EQ(e, nullptr);
}

TEST_F(CoreAudio, ClientChecksFormatAndGrantsTheBufferAsked) {
    auto s = spec(eRender, u"r", u"Speakers");
    // The endpoint's mix format (44.1 kHz, 6 channels) differs from the client's 48 kHz mono, and
    // shared-mode Initialize still succeeds.
    s.mix_rate = 44100;
    s.mix_channels = 6;
    sim::add_endpoint(s);
    IAudioClient* c = client(u"r", 48000, 1, 160);
    UINT32 frames = 0;
    ASSERT_EQ(c->GetBufferSize(&frames), S_OK);
    // The buffer asked for is granted exactly, at the client's rate: 48,000 × 0.160 = 7,680
    // frames.
    EXPECT_EQ(frames, 7680u);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 44100u);
    EXPECT_EQ(mix->nChannels, 6);
    co_task_mem_free(mix);
    REFERENCE_TIME def = 0, min = 0;
    ASSERT_EQ(c->GetDevicePeriod(&def, &min), S_OK);
    // 100,000 in 100 ns units is a 10 ms period.
    EXPECT_EQ(def, 100000);
    // The client was opened with the event-callback flag, so Start is refused until an event
    // handle is set.
    EXPECT_EQ(c->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    c->Release();

    c = client(u"r", 48000, 1, 100);
    const WAVEFORMATEX eight{WAVE_FORMAT_PCM, 1, 48000, 48000, 1, 8, 0};
    // A second Initialize is refused, even with a different format.
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &eight, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
    c->Release();

    sim::set_fault(u"r", sim::Fault::RefuseFormat, true);
    c = client(u"r", 48000, 1, 100, AUDCLNT_E_UNSUPPORTED_FORMAT);
    c->Release();
}

// A render client that plays a ramp into a capture endpoint through the loop-back.
TEST_F(CoreAudio, RenderedAudioComesBackThroughTheLoopbackAtThePeriodsPace) {
    sim::add_endpoint(spec(eRender, u"r", u"Speakers"));
    sim::add_endpoint(spec(eCapture, u"c", u"Mic"));
    sim::connect_loopback(u"r", u"c");

    // 200 ms at 16 kHz is a buffer of 3,200 frames, so 3,201 frames is too large.
    IAudioClient* render = client(u"r", 16000, 1, 200);
    // Room for two seconds: a reader held up by a busy machine loses nothing.
    IAudioClient* capture = client(u"c", 16000, 1, 2000);
    HANDLE render_event = create_event(false, false);
    HANDLE capture_event = create_event(false, false);
    ASSERT_EQ(render->SetEventHandle(render_event), S_OK);
    ASSERT_EQ(capture->SetEventHandle(capture_event), S_OK);
    IAudioRenderClient* out = nullptr;
    IAudioCaptureClient* in = nullptr;
    ASSERT_EQ(render->GetService(&out), S_OK);
    ASSERT_EQ(capture->GetService(&in), S_OK);
    IAudioCaptureClient* wrong = nullptr;
    // A capture service is refused on a render client.
    EXPECT_EQ(render->GetService(&wrong), AUDCLNT_E_WRONG_ENDPOINT_TYPE);

    // 200 ms of ramp, queued before the start.
    BYTE* data = nullptr;
    ASSERT_EQ(out->GetBuffer(3201, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(out->GetBuffer(3200, &data), S_OK);
    auto* samples = reinterpret_cast<std::int16_t*>(data);
    // The ramp runs 1..3200 with no zeros, so silence can be filtered out afterwards and the ramp
    // rebuilt.
    for (int i = 0; i < 3200; ++i) samples[i] = static_cast<std::int16_t>(i + 1);
    ASSERT_EQ(out->ReleaseBuffer(3200, 0), S_OK);
    UINT32 padding = 0;
    render->GetCurrentPadding(&padding);
    // Padding counts the frames queued and not yet played.
    EXPECT_EQ(padding, 3200u);

    // Capture is started before render, so it is already running when the rendered frames reach
    // it.
    ASSERT_EQ(capture->Start(), S_OK);
    ASSERT_EQ(render->Start(), S_OK);
    EXPECT_EQ(sim::running_clients(u"r"), 1);
    std::vector<std::int16_t> got;
    // The loop is done once the ramp's last value, 3200, has been captured.
    const auto ramp_arrived = [&] { return std::count(got.begin(), got.end(), std::int16_t{3200}) > 0; };
    int render_events = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 10s && !ramp_arrived()) {
        HANDLE both[2] = {capture_event, render_event};
        // WAIT_OBJECT_0 + 1 is the render event. A 2 s timeout fails the test, since each endpoint
        // should signal every period.
        const DWORD r = wait_for_multiple_objects(2, both, false, 2000);
        ASSERT_NE(r, WAIT_TIMEOUT) << "the clock signals every period";
        if (r == WAIT_OBJECT_0 + 1) {
            ++render_events;
            continue;
        }
        UINT32 next = 0;
        // Drains every packet per capture event. A packet size of 0 means nothing is left.
        while (succeeded(in->GetNextPacketSize(&next)) && next) {
            DWORD flags = 0;
            UINT32 frames = 0;
            ASSERT_EQ(in->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
            // 160 frames is 10 ms at 16 kHz.
            EXPECT_EQ(frames, 160u) << "one 10 ms period per packet";
            auto* p = reinterpret_cast<std::int16_t*>(data);
            got.insert(got.end(), p, p + frames);
            ASSERT_EQ(in->ReleaseBuffer(frames), S_OK);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // The ramp holds 200 ms of audio, so its arrival cannot come sooner than about 150 ms.
    EXPECT_GE(elapsed, 150ms) << "audio moves at the device's pace, not at once";
    // With a 10 ms period, render signals many times before the ramp arrives.
    EXPECT_GT(render_events, 5);
    EXPECT_EQ(render->Stop(), S_OK);
    EXPECT_EQ(capture->Stop(), S_OK);
    EXPECT_EQ(sim::running_clients(u"r"), 0);

    // The ramp arrives whole and in order. The two endpoints keep their own clocks: when the
    // render clock is held up (a busy machine), the capture side fills the wait with silence,
    // as a real loop-back would, so silence may stand between the ramp's pieces.
    std::vector<std::int16_t> ramp;
    std::copy_if(got.begin(), got.end(), std::back_inserter(ramp), [](std::int16_t s) { return s != 0; });
    ASSERT_EQ(ramp.size(), 3200u);
    for (int i = 0; i < 3200; ++i) ASSERT_EQ(ramp[static_cast<size_t>(i)], i + 1) << i;
    EXPECT_GE(sim::frames_played(u"r"), 3200u);
    // The first sample played is the ramp's first, so nothing was played before it.
    const auto played = sim::take_played(u"r");
    ASSERT_GE(played.size(), 3200u);
    EXPECT_EQ(played[0], 1);

    // Reset after Stop drops whatever is still queued.
    EXPECT_EQ(render->Reset(), S_OK);
    render->GetCurrentPadding(&padding);
    EXPECT_EQ(padding, 0u);
    out->Release();
    in->Release();
    render->Release();
    capture->Release();
    close_handle(render_event);
    close_handle(capture_event);
}

TEST_F(CoreAudio, FaultsAVolumeAndRemoval) {
    sim::add_endpoint(spec(eRender, u"r", u"Speakers"));
    IAudioClient* c = client(u"r", 48000, 2, 100);
    HANDLE event = create_event(false, false);
    c->SetEventHandle(event);
    ISimpleAudioVolume* volume = nullptr;
    ASSERT_EQ(c->GetService(&volume), S_OK);
    // sim::volume reads the level the client set.
    EXPECT_EQ(volume->SetMasterVolume(0.25f, nullptr), S_OK);
    EXPECT_FLOAT_EQ(sim::volume(u"r"), 0.25f);
    // 1.5 lies outside 0..1 and is refused.
    EXPECT_EQ(volume->SetMasterVolume(1.5f, nullptr), E_INVALIDARG);
    float level = 0;
    sim::set_volume(u"r", 0.75f);
    // A level set by the simulator is what the client reads back.
    ASSERT_EQ(volume->GetMasterVolume(&level), S_OK);
    EXPECT_FLOAT_EQ(level, 0.75f);

    // No events: the clock runs but never signals.
    sim::set_fault(u"r", sim::Fault::NoEvents, true);
    ASSERT_EQ(c->Start(), S_OK);
    // 300 ms pass without a signal while the fault is on.
    EXPECT_EQ(wait_for_single_object(event, 300), WAIT_TIMEOUT);
    sim::set_fault(u"r", sim::Fault::NoEvents, false);
    EXPECT_EQ(wait_for_single_object(event, 5000), WAIT_OBJECT_0);

    // Unplugged: every call says so, and the event still comes so that it is noticed.
    sim::remove_endpoint(u"r");
    EXPECT_EQ(wait_for_single_object(event, 5000), WAIT_OBJECT_0);
    UINT32 padding = 0;
    // Once the endpoint is removed, both the client and its volume service report
    // DEVICE_INVALIDATED.
    EXPECT_EQ(c->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(volume->GetMasterVolume(&level), AUDCLNT_E_DEVICE_INVALIDATED);
    c->Stop();
    volume->Release();
    c->Release();
    close_handle(event);

    auto s = spec(eCapture, u"c", u"Mic");
    sim::add_endpoint(s);
    // The device can still be fetched, but activating it fails with E_FAIL.
    sim::set_fault(u"c", sim::Fault::ActivateFails, true);
    IMMDeviceEnumerator* e = enumerator();
    IMMDevice* d = nullptr;
    ASSERT_EQ(e->GetDevice(u"c", &d), S_OK);
    IAudioClient* none = nullptr;
    EXPECT_EQ(d->Activate(CLSCTX_ALL, &none), E_FAIL);
    d->Release();
    e->Release();
}

TEST_F(CoreAudio, SilentPacketsAreFlaggedAndFrozenEndpointsSendNothing) {
    auto s = spec(eCapture, u"c", u"Mic");
    // 441 frames is 10 ms at 44.1 kHz, and it becomes each packet's size.
    s.capture_packet_frames = 441;
    sim::add_endpoint(s);
    sim::set_fault(u"c", sim::Fault::SilentPackets, true);
    IAudioClient* c = client(u"c", 44100, 1, 100);
    HANDLE event = create_event(false, false);
    c->SetEventHandle(event);
    IAudioCaptureClient* in = nullptr;
    ASSERT_EQ(c->GetService(&in), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    ASSERT_EQ(wait_for_single_object(event, 5000), WAIT_OBJECT_0);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(in->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(frames, 441u);
    EXPECT_TRUE(flags & AUDCLNT_BUFFERFLAGS_SILENT);
    // Asking for a second buffer before the first is released is refused as out of order.
    EXPECT_EQ(in->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(in->ReleaseBuffer(frames), S_OK);

    sim::set_fault(u"c", sim::Fault::Frozen, true);
    // The sleep lets any signal already due land. The zero-timeout wait then takes it, so the 300
    // ms wait sees only signals raised after the freeze.
    std::this_thread::sleep_for(50ms);
    wait_for_single_object(event, 0);
    EXPECT_EQ(wait_for_single_object(event, 300), WAIT_TIMEOUT);
    c->Stop();
    in->Release();
    c->Release();
    close_handle(event);
}

TEST(Avrt, ProAudioTaskOrItsAbsence) {
    // The library and its functions are looked up by name, as a driver would at run time.
    HMODULE avrt = load_library("avrt.dll");
    ASSERT_NE(avrt, nullptr);
    auto set = reinterpret_cast<AvSetMmThreadCharacteristicsW_fn>(get_proc_address(avrt, "AvSetMmThreadCharacteristicsW"));
    auto revert =
        reinterpret_cast<AvRevertMmThreadCharacteristics_fn>(get_proc_address(avrt, "AvRevertMmThreadCharacteristics"));
    ASSERT_NE(set, nullptr);
    ASSERT_NE(revert, nullptr);
    EXPECT_EQ(get_proc_address(avrt, "NoSuchFunction"), nullptr);
    DWORD index = 0;
    // An unknown task name fails, and the reason is left in the last error.
    EXPECT_EQ(set(u"No such task", &index), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_TASK_NAME);
    // The tests run as root in their sandbox, where joining the task works.
    if (MmcssTask* task = set(u"Pro Audio", &index)) {
        EXPECT_TRUE(revert(task));
    }
    free_library(avrt);

    // With the service made unavailable, loading the library fails with ERROR_MOD_NOT_FOUND.
    sim::set_mmcss_available(false);
    EXPECT_EQ(load_library("avrt.dll"), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
    // This test has no fixture to clear the simulator, so it restores the flag itself for the
    // tests that follow.
    sim::set_mmcss_available(true);
}

}  // namespace
