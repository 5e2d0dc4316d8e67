// WASAPI audio-device driver: lists the system's Core Audio endpoints to pjmedia and runs
// each stream on an audio thread of its own that every other thread reaches only through
// the stream's command mailbox.
#include "wasapi_dev_win.h"

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia-audiodev/errno.h>
#include <pjmedia/errno.h>
#include <pjmedia/event.h>
#include <pjmedia/frame.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/ansi.h"
#include "platform/avrt.h"
#include "platform/com.h"
#include "platform/core_audio.h"
#include "platform/sync.h"
#include "platform/thread.h"

using namespace quenby::platform;

#define THIS_FILE "wasapi_dev_win"

// An argument check: logs the failed condition with the source file as sender (by its
// name: pjlib shows only the first 22 characters of a sender) and returns the code. It
// never stops the program.
#define WASAPI_SOURCE_FILE "wasapi_dev_win.cpp"
#define WASAPI_CHECK(expr, status)                                   \
    do {                                                             \
        if (!(expr)) {                                               \
            PJ_LOG(1, (WASAPI_SOURCE_FILE, "Assert failed: %s", #expr)); \
            return (status);                                         \
        }                                                            \
    } while (0)

namespace {

// Caps the device table however many endpoints the system reports; refresh sizes its array to at
// most this many rows.
constexpr unsigned kMaxEntries = 64;
// One byte of the name field is kept for the terminating null, so a converted name is at most this
// many bytes.
constexpr unsigned kNameLimit = PJMEDIA_AUD_DEV_INFO_NAME_LEN - 1;
constexpr const char* kDriverName = "WASAPI";

// Command codes fill the low byte of a mailbox word. None is zero, so a nonzero word always means
// a command is posted.
constexpr int WASAPI_CMD_START = 1;
constexpr int WASAPI_CMD_STOP = 2;
constexpr int WASAPI_CMD_QUIT = 3;
constexpr int WASAPI_CMD_GET_VOLUME = 4;
constexpr int WASAPI_CMD_SET_VOLUME = 5;
// Largest sequence for which seq * 256 + code stays a positive 32-bit value: 8388607 * 256 + 255 =
// 2147483647. Sequences wrap back to 1, never to 0.
constexpr std::int32_t kMaxSequence = 8388607;
// How long a sender waits for the audio thread's reply before giving up with PJ_ETIMEDOUT.
constexpr DWORD kReplyLimitMs = 5000;
// Used by destroy while it waits for the thread to end: longer when the quit command was answered,
// shorter when the thread gave no reply at all.
constexpr DWORD kQuitAnsweredLimitMs = 10000;
constexpr DWORD kQuitUnansweredLimitMs = 5000;

constexpr REFERENCE_TIME kDefaultPeriod = 100000;  // 10 ms
// Capture buffer length and playback fill level used when the caller's parameters do not set the
// latency flags.
constexpr unsigned kDefaultCaptureLatencyMs = 100;
constexpr unsigned kDefaultPlaybackLatencyMs = 140;
// Upper bound on a requested latency before it is turned into a buffer length.
constexpr unsigned kMaxLatencyMs = 10000;
// Wait time-out while running. A wait that times out makes the thread probe the device and run the
// watchdog.
constexpr DWORD kRunningWaitMs = 500;
// A direction that delivered no data for this long is taken as stalled, and the stream is failed.
constexpr DWORD kStallMs = 3000;
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
static_assert(kStreamFlags == 0x88040000u);

// One row of the device table. An endpoint row carries exactly one of the two endpoint ids. The
// combined default row carries none and has is_default set; streams on it open the system's
// current default endpoints when they are opened.
struct wasapi_dev_entry {
    pjmedia_aud_dev_info info;
    WCHAR* capture_endpoint_id;
    WCHAR* render_endpoint_id;
    pj_int32_t is_default;
};

// Placed at the start of base_pool so the pjmedia factory pointer can be cast back to it. dev_pool
// holds the rows and their id strings and is replaced wholesale on each refresh.
struct wasapi_factory {
    pjmedia_aud_dev_factory base;
    pj_pool_t* base_pool;
    pj_pool_t* dev_pool;
    pj_pool_factory* pf;
    pj_uint32_t dev_count;
    wasapi_dev_entry* entries;
};

// base must come first so the pjmedia stream pointer casts back to this record. After creation,
// the WASAPI objects and the frame counters are touched only by the audio thread. Other threads
// reach it through cmd_word, cmd_args, reply_word, reply_status and reply_value.
struct wasapi_stream {
    pjmedia_aud_stream base;
    pjmedia_aud_param param;
    pj_pool_t* pool;
    void* user_data;
    pjmedia_aud_rec_cb rec_cb;
    pjmedia_aud_play_cb play_cb;
    // Samples per pjmedia frame across all channels, as pjmedia counts them.
    pj_uint32_t frame_samples;
    // Frames per channel in one pjmedia frame; the unit of the WASAPI buffer calls and of both
    // timestamps.
    pj_uint32_t frame_len;
    pj_uint32_t frame_bytes;
    // Whole milliseconds per frame, at least 1.
    pj_uint32_t frame_ms;
    WCHAR* capture_id;
    pj_int32_t capture_default;
    WCHAR* render_id;
    pj_int32_t render_default;
    pj_thread_t* thread;
    // Set by the audio thread when it begins and cleared as its last act. Compared with the
    // caller's id so that commands run directly on that thread, and polled by destroy.
    std::atomic<pj_uint32_t> thread_id;
    CRITICAL_SECTION cmd_lock;
    pj_int32_t cmd_lock_ready;  // cmd_lock and param_lock have been initialised
    // Guards param once the stream is handed out: callers record volumes in it while the
    // audio thread copies it for an error event. Held only for a copy or a volume's record;
    // the other fields of param no longer change by then.
    CRITICAL_SECTION param_lock;
    HANDLE cmd_event;
    HANDLE reply_event;
    HANDLE ready_event;
    // Posted command, as sequence * 256 + code; 0 when empty.
    std::atomic<std::int32_t> cmd_word;
    // Sequence of the last answered command, which a sender matches against its own.
    std::atomic<std::int32_t> reply_word;
    // Last sequence handed out; changed only under cmd_lock.
    pj_int32_t cmd_seq;
    // Argument slots indexed by sequence modulo 4, so a late reply to an older command reads a
    // different slot than the current one.
    std::atomic<float> cmd_args[4];
    std::atomic<float> reply_value;
    std::atomic<pj_status_t> reply_status;
    // Result of opening the endpoints on the audio thread, read by the creator once ready_event
    // fires.
    pj_status_t open_status;
    // Nonzero between a successful start and the next stop; written only on the audio thread.
    pj_int32_t running;
    // Set once an error has been reported. Further errors are then ignored, and the thread stops
    // serving device events until a start clears it.
    std::atomic<std::int32_t> faulted;
    IAudioClient* render_audio;
    IAudioRenderClient* render_client;
    ISimpleAudioVolume* render_volume;
    HANDLE render_event;
    // Target amount of queued render data in frames; playback tops the buffer up to this level.
    pj_uint32_t render_fill_frames;
    pj_uint64_t play_timestamp;
    pj_uint32_t underruns;
    // Tick counts of the last written render frame, the last captured data and the last watchdog
    // pass.
    pj_uint32_t last_render_tick;
    pj_uint32_t last_check_tick;
    IAudioClient* capture_audio;
    IAudioCaptureClient* capture_client;
    HANDLE capture_event;
    // Gathers captured samples until a whole pjmedia frame is ready; capture_fill counts the
    // samples already in it.
    pj_int16_t* capture_buf;
    pj_uint32_t capture_fill;
    pj_uint64_t rec_timestamp;
    pj_uint32_t capture_glitches;
    pj_uint32_t last_capture_tick;
};

// Reinterprets the HRESULT as its unsigned 32-bit pattern so that it prints as eight hex digits
// with %08lx.
unsigned long hr_bits(HRESULT hr) { return static_cast<unsigned long>(static_cast<std::uint32_t>(hr)); }

void log_hr(const char* what, HRESULT hr) {
    PJ_LOG(2, (THIS_FILE, "WASAPI: %s failed (hr=0x%08lx)", what, hr_bits(hr)));
}

// These test the requested direction, not which clients actually opened.
bool captures(const wasapi_stream* s) { return (s->param.dir & PJMEDIA_DIR_CAPTURE) != 0; }
bool plays(const wasapi_stream* s) { return (s->param.dir & PJMEDIA_DIR_PLAYBACK) != 0; }

// ---------------------------------------------------------------------------------------
// Device list

WCHAR* wasapi_pool_wcsdup(pj_pool_t* pool, const WCHAR* text) {
    // The length includes the terminating null, so the copy is a complete wide string. A failed
    // allocation returns null.
    const std::size_t n = wide_length(text) + 1;
    auto* out = static_cast<WCHAR*>(pj_pool_alloc(pool, n * sizeof(WCHAR)));
    if (out) std::memcpy(out, text, n * sizeof(WCHAR));
    return out;
}

// Copying at most size minus one leaves the last byte as terminator. Latency capabilities follow
// the directions present; volume follows only the output side.
void wasapi_set_dev_caps(wasapi_dev_entry* entry, unsigned input, unsigned output, unsigned rate) {
    pj_ansi_strncpy(entry->info.driver, kDriverName, sizeof(entry->info.driver) - 1);
    entry->info.input_count = input;
    entry->info.output_count = output;
    entry->info.default_samples_per_sec = rate;
    entry->info.caps = 0;
    if (input) entry->info.caps |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
    if (output) entry->info.caps |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
}

// The rate and channels of an endpoint's mix format, with the fall-backs.
void read_mix_format(IMMDevice* device, unsigned* rate, unsigned* channels) {
    *rate = 48000;
    *channels = 2;
    // The 48000 Hz and 2 channel defaults stay in place when the client cannot be activated or
    // reports no usable format.
    IAudioClient* client = nullptr;
    if (failed(device->Activate(CLSCTX_ALL, &client)) || !client) return;
    WAVEFORMATEX* format = nullptr;
    if (succeeded(client->GetMixFormat(&format)) && format) {
        if (format->nSamplesPerSec != 0) *rate = format->nSamplesPerSec;
        // A channel count outside 1..256 is ignored, the same range geometry_ok accepts.
        if (format->nChannels >= 1 && format->nChannels <= 256) *channels = format->nChannels;
        co_task_mem_free(format);
    }
    client->Release();
}

// The endpoint's friendly name in the ANSI code page, cut to what the entry holds. An
// empty result means the endpoint has no usable name.
void read_friendly_name(IMMDevice* device, char* out) {
    // Cleared first, so every early return leaves an empty name, which the caller replaces.
    out[0] = '\0';
    IPropertyStore* store = nullptr;
    if (failed(device->OpenPropertyStore(STGM_READ, &store)) || !store) return;
    PROPVARIANT value;
    prop_variant_init(&value);
    if (succeeded(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal &&
        value.pwszVal[0]) {
        int units = static_cast<int>(wide_length(value.pwszVal));
        // Shrinks the name one UTF-16 unit at a time until its converted form fits kNameLimit
        // bytes. A name that converts to more bytes than the limit is cut from the end until the
        // measuring call reports a size that fits.
        while (units > 0) {
            // A cut never splits a surrogate pair.
            const WCHAR last = value.pwszVal[units - 1];
            // A high surrogate at the end would be converted without its pair, so it is dropped
            // before measuring.
            if (last >= 0xD800 && last <= 0xDBFF) {
                --units;
                continue;
            }
            // The first call only measures the converted length. The second writes the text, and
            // its written count places the terminator.
            const int bytes = wide_char_to_multi_byte(CP_ACP, value.pwszVal, units, nullptr, 0);
            if (bytes > 0 && bytes <= static_cast<int>(kNameLimit)) {
                const int written = wide_char_to_multi_byte(CP_ACP, value.pwszVal, units, out, static_cast<int>(kNameLimit));
                out[written > 0 ? written : 0] = '\0';
                break;
            }
            --units;
        }
    }
    prop_variant_clear(&value);
    store->Release();
}

void wasapi_add_endpoints(wasapi_factory* wf, IMMDeviceCollection* collection, UINT32 count, bool capture,
                          unsigned limit) {
    // Stops adding once the table reaches limit, so later endpoints are left out.
    for (UINT32 i = 0; i < count && wf->dev_count < limit; ++i) {
        IMMDevice* device = nullptr;
        if (failed(collection->Item(i, &device)) || !device) continue;
        WCHAR* id = nullptr;
        // An endpoint without an id is skipped; an id the call did return is still freed.
        if (failed(device->GetId(&id)) || !id) {
            co_task_mem_free(id);
            device->Release();
            continue;
        }
        wasapi_dev_entry* entry = &wf->entries[wf->dev_count];
        // The row is cleared so no field carries anything but this endpoint's data.
        pj_bzero(entry, sizeof(*entry));

        read_friendly_name(device, entry->info.name);
        if (entry->info.name[0] == '\0') {
            // The fallback name uses the endpoint's position in its own collection, e.g. "WASAPI
            // out 2".
            pj_ansi_snprintf(entry->info.name, sizeof(entry->info.name), "WASAPI %s %u", capture ? "in" : "out", i);
        }
        unsigned rate = 0;
        unsigned channels = 0;
        read_mix_format(device, &rate, &channels);

        // The id is copied into dev_pool because the COM string is freed below.
        WCHAR* copy = wasapi_pool_wcsdup(wf->dev_pool, id);
        if (capture) {
            entry->capture_endpoint_id = copy;
            wasapi_set_dev_caps(entry, channels, 0, rate);
        } else {
            entry->render_endpoint_id = copy;
            wasapi_set_dev_caps(entry, 0, channels, rate);
        }
        ++wf->dev_count;
        co_task_mem_free(id);
        device->Release();
    }
}

pj_status_t wasapi_factory_refresh(pjmedia_aud_dev_factory* f) {
    auto* wf = reinterpret_cast<wasapi_factory*>(f);
    // Earlier rows and ids live in the old dev_pool, so any pointer into the previous table is
    // invalid after this call.
    if (wf->dev_pool) {
        pj_pool_release(wf->dev_pool);
        wf->dev_pool = nullptr;
    }
    wf->dev_pool = pj_pool_create(wf->pf, "wasapi_aud", 1000, 1000, nullptr);
    wf->dev_count = 0;
    // If pool creation fails, the table stays empty and the function still reports success.
    wf->entries = nullptr;

    // COM is set up for this call only and undone at the end if this call set it up.
    const bool com_ok = succeeded(co_initialize_ex(nullptr, COINIT_MULTITHREADED));
    IMMDeviceEnumerator* enumerator = nullptr;
    const HRESULT hr = create_device_enumerator(CLSCTX_ALL, &enumerator);
    if (failed(hr) || !enumerator) {
        log_hr("CoCreateInstance(MMDeviceEnumerator)", hr);
        enumerator = nullptr;
    }
    if (enumerator && wf->dev_pool) {
        IMMDeviceCollection* capture = nullptr;
        IMMDeviceCollection* render = nullptr;
        UINT32 capture_count = 0;
        UINT32 render_count = 0;
        if (failed(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &capture)) || !capture ||
            failed(capture->GetCount(&capture_count))) {
            capture_count = 0;
        }
        if (failed(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &render)) || !render ||
            failed(render->GetCount(&render_count))) {
            render_count = 0;
        }
        // Room for every capture and render endpoint plus the combined default row, capped at
        // kMaxEntries: 2 capture and 3 render endpoints give 6 rows.
        const unsigned limit = std::min<unsigned>(capture_count + render_count + 1, kMaxEntries);
        wf->entries = static_cast<wasapi_dev_entry*>(pj_pool_calloc(wf->dev_pool, limit, sizeof(wasapi_dev_entry)));

        IMMDevice* default_capture = nullptr;
        IMMDevice* default_render = nullptr;
        // The combined default row is made only when both directions have endpoints and both
        // defaults resolve. It then takes index 0, and endpoint rows follow it.
        if (wf->entries && capture_count > 0 && render_count > 0) {
            enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &default_capture);
            enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &default_render);
            if (default_capture && default_render) {
                unsigned capture_rate = 0, in_channels = 0, rate = 0, out_channels = 0;
                read_mix_format(default_capture, &capture_rate, &in_channels);
                read_mix_format(default_render, &rate, &out_channels);
                wasapi_dev_entry* entry = &wf->entries[0];
                pj_ansi_strncpy(entry->info.name, "Wave mapper", sizeof(entry->info.name) - 1);
                entry->is_default = 1;
                // The row takes its input and output counts from the two defaults' mix formats,
                // and its rate from the render default.
                wasapi_set_dev_caps(entry, in_channels, out_channels, rate);
                wf->dev_count = 1;
            }
        }
        if (wf->entries) {
            if (capture) wasapi_add_endpoints(wf, capture, capture_count, true, limit);
            if (render) wasapi_add_endpoints(wf, render, render_count, false, limit);
        }
        safe_release(default_capture);
        safe_release(default_render);
        safe_release(capture);
        safe_release(render);
    }
    safe_release(enumerator);
    if (com_ok) co_uninitialize();

    PJ_LOG(4, (THIS_FILE, "WASAPI found %d devices:", static_cast<int>(wf->dev_count)));
    for (unsigned i = 0; i < wf->dev_count; ++i) {
        const pjmedia_aud_dev_info& info = wf->entries[i].info;
        PJ_LOG(4, (THIS_FILE, " dev_id %d: %s  (in=%d, out=%d, %d Hz)", static_cast<int>(i), info.name,
                   static_cast<int>(info.input_count), static_cast<int>(info.output_count),
                   static_cast<int>(info.default_samples_per_sec)));
    }
    // Reports success even when enumeration failed; the device count is then 0.
    return PJ_SUCCESS;
}

pj_status_t wasapi_factory_init(pjmedia_aud_dev_factory* f) {
    const pj_status_t status = wasapi_factory_refresh(f);
    if (status == PJ_SUCCESS) PJ_LOG(4, (THIS_FILE, "WASAPI initialized"));
    return status;
}

pj_status_t wasapi_factory_destroy(pjmedia_aud_dev_factory* f) {
    auto* wf = reinterpret_cast<wasapi_factory*>(f);
    if (wf->dev_pool) {
        pj_pool_release(wf->dev_pool);
        wf->dev_pool = nullptr;
    }
    // Releasing base_pool frees the factory record itself, so wf must not be touched afterwards.
    pj_pool_release(wf->base_pool);  // the factory lives in it
    return PJ_SUCCESS;
}

unsigned wasapi_factory_get_dev_count(pjmedia_aud_dev_factory* f) {
    return reinterpret_cast<wasapi_factory*>(f)->dev_count;
}

pj_status_t wasapi_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info) {
    auto* wf = reinterpret_cast<wasapi_factory*>(f);
    // An index at or past dev_count is logged and answered with PJMEDIA_EAUD_INVDEV.
    WASAPI_CHECK(index < wf->dev_count, PJMEDIA_EAUD_INVDEV);
    pj_memcpy(info, &wf->entries[index].info, sizeof(*info));
    return PJ_SUCCESS;
}

pj_status_t wasapi_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param) {
    auto* wf = reinterpret_cast<wasapi_factory*>(f);
    WASAPI_CHECK(index < wf->dev_count, PJMEDIA_EAUD_INVDEV);
    const wasapi_dev_entry& entry = wf->entries[index];
    pj_bzero(param, sizeof(*param));
    const int id = static_cast<int>(index);
    // The direction follows the row's counts: the default row gets capture and playback on one id,
    // an endpoint row one direction, and a row with neither count is rejected.
    if (entry.info.input_count && entry.info.output_count) {
        param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param->rec_id = id;
        param->play_id = id;
    } else if (entry.info.input_count) {
        param->dir = PJMEDIA_DIR_CAPTURE;
        param->rec_id = id;
        param->play_id = PJMEDIA_AUD_INVALID_DEV;
    } else if (entry.info.output_count) {
        param->dir = PJMEDIA_DIR_PLAYBACK;
        param->rec_id = PJMEDIA_AUD_INVALID_DEV;
        param->play_id = id;
    } else {
        return PJMEDIA_EAUD_INVDEV;
    }
    param->clock_rate = entry.info.default_samples_per_sec;
    param->channel_count = 1;
    // Mono 20 ms frames at the row's rate: 48000 Hz gives 960 samples per frame.
    param->samples_per_frame = param->clock_rate * 20 / 1000;
    param->bits_per_sample = 16;
    // Only the latency flags are copied; volume is left for the caller to ask for.
    param->flags = entry.info.caps & (PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY);
    param->input_latency_ms = kDefaultCaptureLatencyMs;
    param->output_latency_ms = kDefaultPlaybackLatencyMs;
    return PJ_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// The audio thread's work

void wasapi_stream_fail(wasapi_stream* s, pjmedia_dir dir, pj_status_t status);
pj_status_t wasapi_stream_do_stop(wasapi_stream* s);

// Reports once per fault. A removed device gets its own message, any other failure its HRESULT,
// and both are reported as PJMEDIA_EAUD_SYSERR.
void wasapi_stream_hr_error(wasapi_stream* s, pjmedia_dir dir, const char* what, HRESULT hr) {
    if (s->faulted.load()) return;
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
        PJ_LOG(2, (THIS_FILE, "WASAPI: %s: device removed", what));
    } else {
        log_hr(what, hr);
    }
    wasapi_stream_fail(s, dir, PJMEDIA_EAUD_SYSERR);
}

void wasapi_stream_fail(wasapi_stream* s, pjmedia_dir dir, pj_status_t status) {
    // faulted makes this run once per fault. It stops the clients first, then publishes one
    // PJMEDIA_EVENT_AUD_DEV_ERROR stamped with that direction's timestamp.
    if (s->faulted.load()) return;
    s->faulted.store(1);
    wasapi_stream_do_stop(s);

    pj_timestamp ts;
    ts.u64 = dir == PJMEDIA_DIR_PLAYBACK ? s->play_timestamp : s->rec_timestamp;
    pjmedia_event event;
    pjmedia_event_init(&event, PJMEDIA_EVENT_AUD_DEV_ERROR, &ts, s);
    event.data.aud_dev_err.dir = dir;
    event.data.aud_dev_err.id = PJMEDIA_AUD_INVALID_DEV;
    event.data.aud_dev_err.status = status;
    pjmedia_aud_param param;
    // The device id is read back through the stream's own get_param, so the copy is taken under
    // param_lock. If that fails, the id stays PJMEDIA_AUD_INVALID_DEV.
    if (pjmedia_aud_stream_get_param(&s->base, &param) == PJ_SUCCESS) {
        event.data.aud_dev_err.id = dir == PJMEDIA_DIR_PLAYBACK ? param.play_id : param.rec_id;
    }
    // Without an event manager nobody could listen.
    if (pjmedia_event_mgr_instance()) pjmedia_event_publish(nullptr, s, &event, static_cast<pjmedia_event_publish_flag>(0));
}

pj_status_t wasapi_open_client(wasapi_stream* s, IMMDevice* device, bool render) {
    IAudioClient* client = nullptr;
    HRESULT hr = device->Activate(CLSCTX_ALL, &client);
    if (failed(hr) || !client) {
        log_hr("IMMDevice::Activate", hr);
        return PJMEDIA_EAUD_SYSERR;
    }
    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME minimum_period = 0;
    // Device periods are in 100-ns units. A missing or zero period falls back to kDefaultPeriod.
    client->GetDevicePeriod(&default_period, &minimum_period);
    if (default_period <= 0) default_period = kDefaultPeriod;
    // Rounds to the nearest millisecond: 100000 units give (100000 + 5000) / 10000 = 10 ms.
    const auto period_ms = static_cast<unsigned>((default_period + 5000) / 10000);

    unsigned fill_ms = 0;
    unsigned buffer_ms = 0;
    // Playback keeps fill_ms queued and makes the buffer one frame larger, so a whole frame always
    // fits above the fill level. With defaults, a 10 ms period and 20 ms frames, fill is max(140,
    // 30) = 140 ms and the buffer 160 ms.
    if (render) {
        unsigned requested = (s->param.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY) ? s->param.output_latency_ms
                                                                                      : kDefaultPlaybackLatencyMs;
        requested = std::min(requested, kMaxLatencyMs);
        fill_ms = std::max(requested, period_ms + s->frame_ms);
        buffer_ms = fill_ms + s->frame_ms;
    } else {
        // Capture uses the requested latency as its buffer length, but never less than four
        // frames. 20 ms frames need at least 80 ms, so the default 100 ms stands.
        buffer_ms = (s->param.flags & PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY) ? s->param.input_latency_ms
                                                                          : kDefaultCaptureLatencyMs;
        buffer_ms = std::min(buffer_ms, kMaxLatencyMs);
        if (buffer_ms < 4 * s->frame_ms) buffer_ms = 4 * s->frame_ms;
    }

    const char* direction = render ? "playback" : "capture";
    // The stream format is 16-bit PCM at the caller's rate and channels. kStreamFlags asks the
    // shared-mode engine to convert it to the mix format and to signal the stream's event handle
    // when a buffer is ready.
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<std::uint16_t>(s->param.channel_count);
    format.nSamplesPerSec = s->param.clock_rate;
    format.nAvgBytesPerSec = s->param.clock_rate * s->param.channel_count * 2;
    format.nBlockAlign = static_cast<std::uint16_t>(s->param.channel_count * 2);
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    // The buffer length is passed in 100-ns units, so 160 ms becomes 1600000.
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, static_cast<REFERENCE_TIME>(buffer_ms) * 10000, 0,
                            &format, nullptr);
    if (failed(hr)) {
        PJ_LOG(2, (THIS_FILE, "WASAPI: %s Initialize(%u Hz, %u ch, %u ms) failed (hr=0x%08lx)", direction,
                   s->param.clock_rate, s->param.channel_count, buffer_ms, hr_bits(hr)));
        client->Release();
        // An unsupported format maps to PJMEDIA_EAUD_BADFORMAT; any other failure is a system
        // error.
        return hr == AUDCLNT_E_UNSUPPORTED_FORMAT ? PJMEDIA_EAUD_BADFORMAT : PJMEDIA_EAUD_SYSERR;
    }

    UINT32 buffer_frames = 0;
    REFERENCE_TIME latency = 0;
    client->GetBufferSize(&buffer_frames);
    client->GetStreamLatency(&latency);

    if (render) {
        hr = client->SetEventHandle(s->render_event);
        // The render client is required; without it the client is released and the open fails. The
        // volume control is optional: without it the volume commands return PJMEDIA_EAUD_INVCAP.
        if (succeeded(hr)) hr = client->GetService(&s->render_client);
        if (failed(hr) || !s->render_client) {
            log_hr("render client", hr);
            safe_release(s->render_client);
            client->Release();
            return PJMEDIA_EAUD_SYSERR;
        }
        if (failed(client->GetService(&s->render_volume))) s->render_volume = nullptr;
        s->render_audio = client;
        // The fill level in frames is clamped to the buffer the engine gave and to at least one
        // frame: 140 ms at 48000 Hz is 6720 frames. The reported output latency is derived back
        // from the clamped value, 6720 * 1000 / 48000 = 140 ms.
        pj_uint32_t fill = static_cast<pj_uint32_t>(static_cast<pj_uint64_t>(fill_ms) * s->param.clock_rate / 1000);
        fill = std::min<pj_uint32_t>(fill, buffer_frames);
        fill = std::max<pj_uint32_t>(fill, s->frame_len);
        s->render_fill_frames = fill;
        s->param.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
        s->param.output_latency_ms =
            static_cast<unsigned>(static_cast<pj_uint64_t>(fill) * 1000 / s->param.clock_rate);
    } else {
        hr = client->SetEventHandle(s->capture_event);
        if (succeeded(hr)) hr = client->GetService(&s->capture_client);
        if (failed(hr) || !s->capture_client) {
            log_hr("capture client", hr);
            safe_release(s->capture_client);
            client->Release();
            return PJMEDIA_EAUD_SYSERR;
        }
        s->param.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
        // The reported capture latency is one engine period plus one frame, e.g. 10 + 20 = 30 ms,
        // not the buffer length.
        s->param.input_latency_ms = period_ms + s->frame_ms;
        s->capture_audio = client;
    }

    // The minimum period prints as milliseconds with one decimal: 30000 units print as 3.0 ms.
    PJ_LOG(4, (THIS_FILE,
               "WASAPI %s: %u Hz, %u ch, %u ms frames, engine period %u ms (min %u.%u ms), stream latency %u ms, "
               "buffer %u frames (%u ms)%s",
               direction, s->param.clock_rate, s->param.channel_count, s->frame_ms, period_ms,
               static_cast<unsigned>(minimum_period / 10000), static_cast<unsigned>((minimum_period / 1000) % 10),
               static_cast<unsigned>((latency + 5000) / 10000), buffer_frames,
               static_cast<unsigned>(static_cast<pj_uint64_t>(buffer_frames) * 1000 / s->param.clock_rate), ""));
    if (render) PJ_LOG(4, (THIS_FILE, "WASAPI playback: fill level %u ms", s->param.output_latency_ms));
    return PJ_SUCCESS;
}

pj_status_t wasapi_open_endpoints(wasapi_stream* s) {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = create_device_enumerator(CLSCTX_ALL, &enumerator);
    if (failed(hr) || !enumerator) {
        log_hr("CoCreateInstance(MMDeviceEnumerator)", hr);
        return PJMEDIA_EAUD_SYSERR;
    }
    pj_status_t status = PJ_SUCCESS;
    // Capture is opened before playback, and the first failure ends the loop. A client opened
    // before that failure stays in the stream and is released when the audio thread exits.
    const struct {
        bool wanted;
        bool is_default;
        const WCHAR* id;
        EDataFlow flow;
        const char* what;
        bool render;
    } sides[] = {
        {captures(s), s->capture_default != 0, s->capture_id, eCapture, "open capture endpoint", false},
        {plays(s), s->render_default != 0, s->render_id, eRender, "open playback endpoint", true},
    };
    for (const auto& side : sides) {
        if (!side.wanted) continue;
        IMMDevice* device = nullptr;
        // The default row opens whichever endpoint is the console default now. Other rows look the
        // endpoint up by its stored id, and an id that no longer resolves gives
        // PJMEDIA_EAUD_INVDEV.
        hr = side.is_default ? enumerator->GetDefaultAudioEndpoint(side.flow, eConsole, &device)
                             : enumerator->GetDevice(side.id, &device);
        if (failed(hr) || !device) {
            log_hr(side.what, hr);
            status = PJMEDIA_EAUD_INVDEV;
        } else {
            status = wasapi_open_client(s, device, side.render);
        }
        safe_release(device);
        if (status != PJ_SUCCESS) break;
    }
    enumerator->Release();
    return status;
}

// Starting a running stream does nothing. Otherwise a start clears a previous fault and any
// half-gathered capture frame.
pj_status_t wasapi_stream_do_start(wasapi_stream* s) {
    if (s->running) return PJ_SUCCESS;
    s->faulted.store(0);
    s->capture_fill = 0;
    if (s->render_audio) {
        UINT32 queued = 0;
        if (failed(s->render_audio->GetCurrentPadding(&queued))) queued = 0;
        // Pre-queues silence so that, after one frame from the callback, the buffer sits at the
        // fill level: fill 6720, frame 960 and nothing queued give 5760 silent frames.
        if (s->render_fill_frames > s->frame_len + queued) {
            const UINT32 n = s->render_fill_frames - s->frame_len - queued;
            BYTE* data = nullptr;
            if (succeeded(s->render_client->GetBuffer(n, &data))) {
                s->render_client->ReleaseBuffer(n, AUDCLNT_BUFFERFLAGS_SILENT);
            }
        }
        const HRESULT hr = s->render_audio->Start();
        if (failed(hr)) {
            log_hr("playback Start", hr);
            return PJMEDIA_EAUD_SYSERR;
        }
    }
    // Capture starts after playback. If it fails, playback is stopped again so the stream is not
    // left half running.
    if (s->capture_audio) {
        const HRESULT hr = s->capture_audio->Start();
        if (failed(hr)) {
            log_hr("capture Start", hr);
            if (s->render_audio) s->render_audio->Stop();
            return PJMEDIA_EAUD_SYSERR;
        }
    }
    // All clocks restart here, so the watchdog measures from this start and not from a previous
    // run.
    const DWORD now = get_tick_count();
    s->last_check_tick = s->last_render_tick = s->last_capture_tick = now;
    s->running = 1;
    PJ_LOG(4, (THIS_FILE, "WASAPI stream started"));
    return PJ_SUCCESS;
}

pj_status_t wasapi_stream_do_stop(wasapi_stream* s) {
    if (!s->running) return PJ_SUCCESS;
    // Render, then capture: each client is stopped and reset so buffered data is dropped and a
    // later start begins empty.
    const struct {
        IAudioClient* client;
        const char* what;
    } sides[] = {{s->render_audio, "playback Reset"}, {s->capture_audio, "capture Reset"}};
    for (const auto& side : sides) {
        if (!side.client) continue;
        side.client->Stop();
        const HRESULT hr = side.client->Reset();
        // A reset while a buffer is still held, or after the device vanished, is expected here and
        // not logged.
        if (failed(hr) && hr != AUDCLNT_E_BUFFER_OPERATION_PENDING && hr != AUDCLNT_E_DEVICE_INVALIDATED) {
            log_hr(side.what, hr);
        }
    }
    s->running = 0;
    PJ_LOG(4, (THIS_FILE, "WASAPI stream stopped (underruns %u, capture glitches %u)", s->underruns,
               s->capture_glitches));
    return PJ_SUCCESS;
}

// Asks the capture client for its next packet; false (after reporting) when that failed.
bool next_packet_size(wasapi_stream* s, UINT32* frames) {
    const HRESULT hr = s->capture_client->GetNextPacketSize(frames);
    if (succeeded(hr)) return true;
    wasapi_stream_hr_error(s, PJMEDIA_DIR_CAPTURE, "capture GetNextPacketSize", hr);
    return false;
}

void wasapi_on_capture(wasapi_stream* s) {
    UINT32 packet = 0;
    if (!next_packet_size(s, &packet)) return;
    // Drains every packet the engine has ready, since one event may stand for several packets.
    while (packet != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        HRESULT hr = s->capture_client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        // An empty buffer ends the drain without error.
        if (hr == AUDCLNT_S_BUFFER_EMPTY) return;
        if (failed(hr)) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_CAPTURE, "capture GetBuffer", hr);
            return;
        }
        if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) ++s->capture_glitches;
        // Only packets with frames count as activity for the watchdog.
        if (frames > 0) s->last_capture_tick = get_tick_count();
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || !data;
        const auto* source = reinterpret_cast<const pj_int16_t*>(data);
        // Packet sizes are unrelated to pjmedia frames, so samples are copied in chunks that fill
        // capture_buf up to one frame. With 960-sample frames, 900 already held and a 480-sample
        // packet, 60 complete a frame and 420 start the next.
        pj_uint32_t left = frames * s->param.channel_count;
        while (left > 0) {
            const pj_uint32_t k = std::min(left, s->frame_samples - s->capture_fill);
            // A silent packet, or one without data, becomes zeros. source does not advance because
            // it may be null.
            if (silent) {
                std::memset(s->capture_buf + s->capture_fill, 0, k * sizeof(pj_int16_t));
            } else {
                std::memcpy(s->capture_buf + s->capture_fill, source, k * sizeof(pj_int16_t));
                source += k;
            }
            s->capture_fill += k;
            left -= k;
            if (s->capture_fill == s->frame_samples) {
                pjmedia_frame frame;
                pj_bzero(&frame, sizeof(frame));
                frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
                frame.buf = s->capture_buf;
                frame.size = s->frame_bytes;
                frame.timestamp.u64 = s->rec_timestamp;
                const pj_status_t status = s->rec_cb(s->user_data, &frame);
                // Timestamps count frames per channel, so each delivered frame adds frame_len.
                s->rec_timestamp += s->frame_len;
                s->capture_fill = 0;
                if (status != PJ_SUCCESS) {
                    // The packet is released before failing, since the failure stops the client.
                    s->capture_client->ReleaseBuffer(frames);
                    PJ_PERROR(4, (THIS_FILE, status, "WASAPI: capture callback failed, stopping"));
                    wasapi_stream_fail(s, PJMEDIA_DIR_CAPTURE, status);
                    return;
                }
                // The callback may have stopped the stream: on this thread a stop runs directly,
                // so running can change during the loop.
                if (!s->running || s->faulted.load()) {
                    s->capture_client->ReleaseBuffer(frames);
                    return;
                }
            }
        }
        hr = s->capture_client->ReleaseBuffer(frames);
        if (failed(hr)) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_CAPTURE, "capture ReleaseBuffer", hr);
            return;
        }
        if (!next_packet_size(s, &packet)) return;
    }
}

void wasapi_on_playback(wasapi_stream* s) {
    UINT32 queued = 0;
    // The padding says how many frames are still queued; room is filled only up to
    // render_fill_frames.
    HRESULT hr = s->render_audio->GetCurrentPadding(&queued);
    if (failed(hr)) {
        wasapi_stream_hr_error(s, PJMEDIA_DIR_PLAYBACK, "playback GetCurrentPadding", hr);
        return;
    }
    // An empty queue counts as an underrun only after something has been played, so the first
    // event after a start is not counted.
    if (queued == 0 && s->play_timestamp != 0) ++s->underruns;
    // Writes whole frames while one more still fits under the fill level. With fill 6720, 5000
    // queued and 960-frame frames, one frame is written (5960), and a second would reach 6920.
    while (queued + s->frame_len <= s->render_fill_frames) {
        BYTE* data = nullptr;
        hr = s->render_client->GetBuffer(s->frame_len, &data);
        // A frame that does not fit the free space is left for the next event.
        if (hr == AUDCLNT_E_BUFFER_TOO_LARGE) return;
        if (failed(hr)) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_PLAYBACK, "playback GetBuffer", hr);
            return;
        }
        pjmedia_frame frame;
        pj_bzero(&frame, sizeof(frame));
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.buf = data;
        frame.size = s->frame_bytes;
        frame.timestamp.u64 = s->play_timestamp;
        const pj_status_t status = s->play_cb(s->user_data, &frame);
        // The frame is marked silent unless the callback succeeded and left audio in it, so stale
        // buffer contents are never played.
        const DWORD flags =
            (status == PJ_SUCCESS && frame.type == PJMEDIA_FRAME_TYPE_AUDIO) ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
        hr = s->render_client->ReleaseBuffer(s->frame_len, flags);
        if (failed(hr)) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_PLAYBACK, "playback ReleaseBuffer", hr);
            return;
        }
        // The timestamp and activity tick advance even for a silent frame, which keeps time
        // continuous.
        s->play_timestamp += s->frame_len;
        queued += s->frame_len;
        s->last_render_tick = get_tick_count();
        if (status != PJ_SUCCESS) {
            PJ_PERROR(4, (THIS_FILE, status, "WASAPI: playback callback failed, stopping"));
            wasapi_stream_fail(s, PJMEDIA_DIR_PLAYBACK, status);
            return;
        }
        if (!s->running || s->faulted.load()) return;
    }
}

void wasapi_watchdog(wasapi_stream* s) {
    const DWORD now = get_tick_count();
    // With kStallMs at 3000, a 5000 ms gap between passes resets both clocks, so neither direction
    // is reported stalled on this pass.
    if (now - s->last_check_tick >= kStallMs) {
        // The thread itself was held up (the machine slept, say): both clocks start over.
        s->last_render_tick = now;
        s->last_capture_tick = now;
    }
    s->last_check_tick = now;
    pjmedia_dir stalled = PJMEDIA_DIR_NONE;
    // Capture is checked first, so when both directions stall only capture is reported.
    if (captures(s) && now - s->last_capture_tick >= kStallMs) {
        stalled = PJMEDIA_DIR_CAPTURE;
    } else if (plays(s) && now - s->last_render_tick >= kStallMs) {
        stalled = PJMEDIA_DIR_PLAYBACK;
    }
    if (stalled == PJMEDIA_DIR_NONE) return;
    PJ_LOG(2, (THIS_FILE, "WASAPI: no %s data for %u ms, device seems wedged, stopping",
               stalled == PJMEDIA_DIR_CAPTURE ? "capture" : "playback", static_cast<unsigned>(kStallMs)));
    wasapi_stream_fail(s, stalled, PJMEDIA_EAUD_SYSERR);
}

// The volume calls; *level carries the value both ways.
pj_status_t volume_call(wasapi_stream* s, int code, float* level) {
    // The volume is the session's master scalar, from 0.0 to 1.0.
    if (!s->render_volume || !level) return PJMEDIA_EAUD_INVCAP;
    const HRESULT hr = code == WASAPI_CMD_GET_VOLUME ? s->render_volume->GetMasterVolume(level)
                                                     : s->render_volume->SetMasterVolume(*level, nullptr);
    return succeeded(hr) ? PJ_SUCCESS : PJMEDIA_EAUD_INVCAP;
}

// Runs one command on the audio thread.
pj_status_t run_command(wasapi_stream* s, int code, float* arg) {
    switch (code) {
        case WASAPI_CMD_START:
            return wasapi_stream_do_start(s);
        case WASAPI_CMD_STOP:
        // Quit only stops the stream here; the thread loop leaves after answering it.
        case WASAPI_CMD_QUIT:
            return wasapi_stream_do_stop(s);
        case WASAPI_CMD_GET_VOLUME:
        case WASAPI_CMD_SET_VOLUME:
            return volume_call(s, code, arg);
        default:
            return PJ_EINVALIDOP;
    }
}

// Value and status are stored before reply_word, so a sender that sees its sequence there reads
// this command's results. reply_word gets the sequence alone, word >> 8.
void answer(wasapi_stream* s, std::int32_t word, pj_status_t status, float value) {
    s->reply_value.store(value);
    s->reply_status.store(status);
    interlocked_exchange(&s->reply_word, word >> 8);
    set_event(s->reply_event);
}

int wasapi_audio_thread(void* arg) {
    auto* s = static_cast<wasapi_stream*>(arg);
    // Published first, so commands issued from the callbacks, which run on this thread, are run
    // directly instead of posted.
    s->thread_id.store(get_current_thread_id());
    const bool com_ok = succeeded(co_initialize_ex(nullptr, COINIT_MULTITHREADED));

    // avrt.dll is loaded at run time. If the MMCSS task cannot be set, the thread raises its own
    // priority instead.
    HMODULE avrt = load_library("avrt.dll");
    MmcssTask* task = nullptr;
    if (avrt) {
        auto set_task =
            reinterpret_cast<AvSetMmThreadCharacteristicsW_fn>(get_proc_address(avrt, "AvSetMmThreadCharacteristicsW"));
        DWORD task_index = 0;
        if (set_task) task = set_task(u"Pro Audio", &task_index);
    }
    if (!task) {
        PJ_LOG(4, (THIS_FILE, "WASAPI: MMCSS not available, using thread priority"));
        set_current_thread_priority(THREAD_PRIORITY_TIME_CRITICAL);
    }

    // Endpoints are opened on this thread so all COM objects stay on it. The creator waits on
    // ready_event and reads open_status only after it is set.
    s->open_status = com_ok ? wasapi_open_endpoints(s) : PJMEDIA_EAUD_SYSERR;
    set_event(s->ready_event);

    // The command event is always first, so WAIT_OBJECT_0 means a command and higher indices mean
    // device events.
    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = s->cmd_event;
    if (captures(s)) handles[count++] = s->capture_event;
    if (plays(s)) handles[count++] = s->render_event;
    const pjmedia_dir fail_dir = plays(s) ? PJMEDIA_DIR_PLAYBACK : PJMEDIA_DIR_CAPTURE;

    unsigned timeouts = 0;
    // A failed open skips the loop and goes straight to cleanup, which lets the creator join the
    // thread.
    bool quit = s->open_status != PJ_SUCCESS;
    while (!quit) {
        const bool faulted = s->faulted.load() != 0;
        // After a fault only commands are awaited, with no time-out, until a start or a quit
        // arrives.
        const DWORD wait_count = faulted ? 1 : count;
        const DWORD timeout = (s->running && !faulted) ? kRunningWaitMs : INFINITE;
        const DWORD result = wait_for_multiple_objects(wait_count, handles, false, timeout);

        if (result == WAIT_OBJECT_0) {
            // The word is taken and cleared at once; 0 means a sender already withdrew it after
            // timing out.
            const std::int32_t word = interlocked_exchange(&s->cmd_word, 0);
            if (word == 0) continue;
            const int code = word & 0xFF;
            // The low byte is the code, the rest the sequence, whose slot modulo 4 holds the
            // argument: word 1281 is sequence 5, code 1 (start), slot 1.
            float value = s->cmd_args[(word >> 8) % 4].load();
            const pj_status_t status = run_command(s, code, &value);
            answer(s, word, status, value);
            if (code == WASAPI_CMD_QUIT) quit = true;
            continue;
        }
        const bool device_event = result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + wait_count;
        // Any result other than a command, a device event or a time-out is a failed wait. The
        // stream is failed, a pending command is answered so its sender need not wait out its
        // time-out, and the thread ends.
        if (!device_event && result != WAIT_TIMEOUT) {
            PJ_LOG(2, (THIS_FILE, "WASAPI: wait failed (err=%lu), stopping", static_cast<unsigned long>(get_last_error())));
            wasapi_stream_fail(s, fail_dir, PJMEDIA_EAUD_SYSERR);
            const std::int32_t word = interlocked_exchange(&s->cmd_word, 0);
            if (word != 0) answer(s, word, PJMEDIA_EAUD_SYSERR, s->cmd_args[(word >> 8) % 4].load());
            break;
        }
        // A device event or time-out while stopped or faulted is ignored.
        if (!s->running || s->faulted.load()) continue;

        if (device_event) {
            timeouts = 0;
            if (captures(s)) wasapi_on_capture(s);
            // Playback and the watchdog run only if capture did not stop or fault the stream.
            if (plays(s) && s->running && !s->faulted.load()) wasapi_on_playback(s);
            if (s->running && !s->faulted.load()) wasapi_watchdog(s);
            continue;
        }

        // No device event within the time-out: is a device still there?
        UINT32 queued = 0;
        HRESULT hr = S_OK;
        // Probing the padding shows whether the device is still there; a failure such as a removed
        // device faults the stream.
        if (s->capture_audio && failed(hr = s->capture_audio->GetCurrentPadding(&queued))) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_CAPTURE, "device event timeout", hr);
            continue;
        }
        if (s->render_audio && failed(hr = s->render_audio->GetCurrentPadding(&queued))) {
            wasapi_stream_hr_error(s, PJMEDIA_DIR_PLAYBACK, "device event timeout", hr);
            continue;
        }
        ++timeouts;
        // Logged on the first silent time-out and then on every 100th, about every 50 seconds.
        if (timeouts == 1 || timeouts % 100 == 0) PJ_LOG(3, (THIS_FILE, "WASAPI: no device events for 500 ms"));
        wasapi_watchdog(s);
    }

    // All clients are released on this thread, including any left by a failed open.
    safe_release(s->render_volume);
    safe_release(s->render_client);
    safe_release(s->render_audio);
    safe_release(s->capture_client);
    safe_release(s->capture_audio);
    if (task && avrt) {
        auto revert = reinterpret_cast<AvRevertMmThreadCharacteristics_fn>(
            get_proc_address(avrt, "AvRevertMmThreadCharacteristics"));
        if (revert) revert(task);
    }
    if (avrt) free_library(avrt);
    if (com_ok) co_uninitialize();
    // Cleared last: thread_ended takes 0 as proof that the thread is done with the stream.
    s->thread_id.store(0);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The mailbox and the stream operations

pj_status_t wasapi_send_command(wasapi_stream* s, int code, float* arg) {
    // Without a thread there is nobody to run the command.
    if (!s->thread) return PJ_EINVALIDOP;
    // On the audio thread the command runs directly; posting it would wait for a reply that this
    // thread could never give.
    if (s->thread_id.load() == get_current_thread_id()) return run_command(s, code, arg);

    // cmd_lock lets one sender at a time use the mailbox. VolumeCall may already hold it, and a
    // critical section can be entered again by the thread that owns it.
    enter_critical_section(&s->cmd_lock);
    if (++s->cmd_seq > kMaxSequence) s->cmd_seq = 1;
    const std::int32_t seq = s->cmd_seq;
    // The argument goes into this sequence's slot before the word is posted, so the thread reads
    // it only after taking the word.
    s->cmd_args[seq % 4].store(arg ? *arg : 0.0f);
    // Reset so that a signal left by an earlier reply is not taken for this one.
    reset_event(s->reply_event);

    const std::int32_t word = seq * 256 + code;
    for (;;) {
        // Posts into an empty mailbox. A word still there is one the thread has not taken: a
        // pending quit is never replaced, and any other stale word is replaced by this one.
        const std::int32_t pending = interlocked_compare_exchange(&s->cmd_word, word, 0);
        if (pending == 0) break;
        if ((pending & 0xFF) == WASAPI_CMD_QUIT && code != WASAPI_CMD_QUIT) {
            leave_critical_section(&s->cmd_lock);
            return PJ_EINVALIDOP;
        }
        if (interlocked_compare_exchange(&s->cmd_word, word, pending) == pending) break;
    }
    set_event(s->cmd_event);

    const DWORD t0 = get_tick_count();
    bool ours = false;
    for (;;) {
        // The time left is computed in signed arithmetic, so it stays correct when the tick count
        // wraps.
        const auto left = static_cast<std::int32_t>(t0 + kReplyLimitMs - get_tick_count());
        if (left <= 0) break;
        const DWORD result = wait_for_single_object(s->reply_event, static_cast<DWORD>(left));
        // The event may be set by a late reply to an older command, so only a matching sequence
        // counts. A wake without a match waits again for the time left.
        if (s->reply_word.load() == seq) {
            ours = true;
            break;
        }
        if (result != WAIT_OBJECT_0) break;
    }
    // One last look catches a reply that landed just as the wait ran out.
    if (!ours) ours = s->reply_word.load() == seq;

    if (ours) {
        const pj_status_t status = s->reply_status.load();
        if (arg) *arg = s->reply_value.load();
        leave_critical_section(&s->cmd_lock);
        return status;
    }
    // A command with no reply is withdrawn if still unread. A quit is left in place so the thread
    // still quits when it wakes.
    if (code != WASAPI_CMD_QUIT) interlocked_compare_exchange(&s->cmd_word, 0, word);
    PJ_LOG(2, (THIS_FILE, "WASAPI: audio thread did not answer command %d", code));
    leave_critical_section(&s->cmd_lock);
    return PJ_ETIMEDOUT;
}

void wasapi_stream_free(wasapi_stream* s) {
    // Each handle is closed once and nulled; handles never created are skipped.
    for (HANDLE* event : {&s->capture_event, &s->render_event, &s->cmd_event, &s->reply_event, &s->ready_event}) {
        if (*event) {
            close_handle(*event);
            *event = nullptr;
        }
    }
    // The critical sections are deleted only if creation set them up.
    if (s->cmd_lock_ready) {
        delete_critical_section(&s->cmd_lock);
        delete_critical_section(&s->param_lock);
        s->cmd_lock_ready = 0;
    }
    // The record itself lives in the pool; run the destructors of its members first.
    pj_pool_t* pool = s->pool;
    s->~wasapi_stream();
    // The pool holds the record, so it is released only after the destructor has run.
    pj_pool_release(pool);
}

pj_status_t wasapi_stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* pi) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s && pi, PJ_EINVAL);
    // param_lock keeps the copy whole even while a volume is being recorded.
    enter_critical_section(&s->param_lock);
    pj_memcpy(pi, &s->param, sizeof(*pi));
    leave_critical_section(&s->param_lock);
    return PJ_SUCCESS;
}

// Holds the mailbox across a volume command and the recording of its outcome in param, so
// that concurrent callers leave param with the volume the device got last. On the audio
// thread the command runs directly and nothing is held: that thread never takes cmd_lock,
// which a sender keeps while it waits for the thread's reply.
class VolumeCall {
public:
    // held_ is false on the audio thread, where waiting for cmd_lock could deadlock with a sender
    // that holds it while it waits for this thread.
    explicit VolumeCall(wasapi_stream* s) : s_(s), held_(s->thread_id.load() != get_current_thread_id()) {
        if (held_) enter_critical_section(&s_->cmd_lock);
    }
    ~VolumeCall() {
        if (held_) leave_critical_section(&s_->cmd_lock);
    }
    VolumeCall(const VolumeCall&) = delete;
    VolumeCall& operator=(const VolumeCall&) = delete;

    pj_status_t run(int code, float* level) { return wasapi_send_command(s_, code, level); }
    // The volume (0 to 100) that a successful command left the device with.
    void record(unsigned volume) {
        // Sets the volume flag along with the value, so get_param reports the volume from then on.
        enter_critical_section(&s_->param_lock);
        s_->param.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
        s_->param.output_vol = volume;
        leave_critical_section(&s_->param_lock);
    }

private:
    wasapi_stream* s_;
    bool held_;
};

pj_status_t wasapi_stream_get_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* pval) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s && pval, PJ_EINVAL);
    // Latencies are answered from param as set at open; the volume is asked of the device each
    // time.
    if (cap == PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY && captures(s)) {
        *static_cast<unsigned*>(pval) = s->param.input_latency_ms;
        return PJ_SUCCESS;
    }
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY && plays(s)) {
        *static_cast<unsigned*>(pval) = s->param.output_latency_ms;
        return PJ_SUCCESS;
    }
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING && plays(s)) {
        // Without an audio thread the device cannot be asked.
        if (!s->thread) return PJ_EINVALIDOP;
        float level = 0.0f;
        VolumeCall call(s);
        const pj_status_t status = call.run(WASAPI_CMD_GET_VOLUME, &level);
        if (status != PJ_SUCCESS) return status;
        // Scalar to percent, rounded to nearest: 0.736 becomes 74.
        const auto value = static_cast<unsigned>(level * 100.0f + 0.5f);
        *static_cast<unsigned*>(pval) = value;
        call.record(value);
        return PJ_SUCCESS;
    }
    return PJMEDIA_EAUD_INVCAP;
}

pj_status_t wasapi_stream_set_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* pval) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s && pval, PJ_EINVAL);
    if (cap != PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING || !plays(s)) return PJMEDIA_EAUD_INVCAP;
    if (!s->thread) return PJ_EINVALIDOP;
    // Requests above 100 are clamped: 150 sets full volume, 1.0, and records 100.
    const unsigned v = std::min(*static_cast<const unsigned*>(pval), 100u);
    float x = static_cast<float>(v) / 100.0f;
    VolumeCall call(s);
    const pj_status_t status = call.run(WASAPI_CMD_SET_VOLUME, &x);
    // Recorded only on success, so param keeps the last volume the device accepted.
    if (status == PJ_SUCCESS) call.record(v);
    return status;
}

pj_status_t wasapi_stream_start(pjmedia_aud_stream* strm) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s, PJ_EINVAL);
    // Start and stop go through the mailbox; from within a callback they run directly.
    return wasapi_send_command(s, WASAPI_CMD_START, nullptr);
}

pj_status_t wasapi_stream_stop(pjmedia_aud_stream* strm) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s, PJ_EINVAL);
    return wasapi_send_command(s, WASAPI_CMD_STOP, nullptr);
}

// Waits up to limit_ms for the audio thread to end.
bool thread_ended(wasapi_stream* s, DWORD limit_ms) {
    // Polls every 2 ms. The tick difference is unsigned, so a wrap of the tick count does no harm.
    const DWORD t0 = get_tick_count();
    while (s->thread_id.load() != 0) {
        if (get_tick_count() - t0 >= limit_ms) return false;
        pj_thread_sleep(2);
    }
    return true;
}

pj_status_t wasapi_stream_destroy(pjmedia_aud_stream* strm) {
    auto* s = reinterpret_cast<wasapi_stream*>(strm);
    WASAPI_CHECK(s, PJ_EINVAL);
    // Refused on the audio thread, since that thread would be waiting for its own end.
    if (s->thread_id.load() == get_current_thread_id()) {
        PJ_LOG(2, (THIS_FILE, "WASAPI: the stream cannot be destroyed from its own audio thread"));
        return PJ_EINVALIDOP;
    }
    if (s->thread) {
        const pj_status_t status = wasapi_send_command(s, WASAPI_CMD_QUIT, nullptr);
        // Waits longer when the quit was answered, because the thread has then stopped the stream
        // and is only cleaning up.
        if (!thread_ended(s, status == PJ_SUCCESS ? kQuitAnsweredLimitMs : kQuitUnansweredLimitMs)) {
            // A thread that has not ended may still use the stream, so the record is not freed.
            // faulted keeps that thread from serving device events.
            s->faulted.exchange(1);
            PJ_LOG(1, (THIS_FILE,
                       "WASAPI: audio thread is not responding, the stream is left allocated and stopped serving "
                       "the device"));
            return PJ_ETIMEDOUT;
        }
        pj_thread_join(s->thread);
        pj_thread_destroy(s->thread);
        s->thread = nullptr;
    }
    wasapi_stream_free(s);
    return PJ_SUCCESS;
}

// The order follows pjmedia_aud_stream_op: get_param, get_cap, set_cap, start, stop, destroy.
pjmedia_aud_stream_op g_stream_op = {
    &wasapi_stream_get_param, &wasapi_stream_get_cap, &wasapi_stream_set_cap,
    &wasapi_stream_start,     &wasapi_stream_stop,    &wasapi_stream_destroy,
};

// Whether the parameters describe a stream this driver can carry at all.
bool geometry_ok(const pjmedia_aud_param* p) {
    // Rejects parameters that could not make a valid WAVEFORMATEX or frame: channels in 1..256, a
    // whole number of frames per pjmedia frame, at most one second per frame, and a byte rate
    // (rate * channels * 2) that fits 32 bits.
    if (p->channel_count < 1 || p->channel_count > 256 || p->clock_rate == 0) return false;
    if (p->samples_per_frame == 0 || p->samples_per_frame % p->channel_count != 0) return false;
    if (p->samples_per_frame > 2147483647u || p->samples_per_frame / p->channel_count > p->clock_rate) return false;
    return static_cast<pj_uint64_t>(p->channel_count) * p->clock_rate * 2 <= 4294967295ull;
}

pj_status_t wasapi_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                         pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                         pjmedia_aud_stream** p_strm) {
    auto* wf = reinterpret_cast<wasapi_factory*>(f);
    WASAPI_CHECK(param && p_strm, PJ_EINVAL);
    // The extended format counts only when the caller sets one.
    const bool ext_asked = (param->flags & PJMEDIA_AUD_DEV_CAP_EXT_FORMAT) != 0 || param->ext_fmt.id != 0;
    // Only 16-bit samples are carried, and an extended format, when asked for, must be L16.
    if (param->bits_per_sample != 16 || (ext_asked && param->ext_fmt.id != PJMEDIA_FORMAT_L16)) {
        return PJMEDIA_EAUD_BADFORMAT;
    }
    if (!geometry_ok(param)) return PJ_EINVAL;
    const bool capture = (param->dir & PJMEDIA_DIR_CAPTURE) != 0;
    const bool playback = (param->dir & PJMEDIA_DIR_PLAYBACK) != 0;
    // Each requested direction needs its callback.
    if ((capture && !rec_cb) || (playback && !play_cb)) return PJ_EINVAL;
    const wasapi_dev_entry* rec_entry = nullptr;
    const wasapi_dev_entry* play_entry = nullptr;
    if (capture) {
        // The cast to unsigned makes a negative id such as PJMEDIA_AUD_INVALID_DEV fail the range
        // check.
        if (static_cast<unsigned>(param->rec_id) >= wf->dev_count) return PJMEDIA_EAUD_INVDEV;
        rec_entry = &wf->entries[param->rec_id];
        // The id must name a row with this direction's endpoint, or the combined default row.
        if (!rec_entry->capture_endpoint_id && !rec_entry->is_default) return PJMEDIA_EAUD_INVDEV;
    }
    if (playback) {
        if (static_cast<unsigned>(param->play_id) >= wf->dev_count) return PJMEDIA_EAUD_INVDEV;
        play_entry = &wf->entries[param->play_id];
        if (!play_entry->render_endpoint_id && !play_entry->is_default) return PJMEDIA_EAUD_INVDEV;
    }

    pj_pool_t* pool = pj_pool_create(wf->pf, "wasapi%p", 1024, 1024, nullptr);
    WASAPI_CHECK(pool != 0, PJ_ENOMEM);
    void* memory = pj_pool_calloc(pool, 1, sizeof(wasapi_stream));
    if (!memory) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // Placement new on the zeroed pool memory constructs the atomic members; wasapi_stream_free
    // runs the destructor before it releases the pool.
    auto* s = new (memory) wasapi_stream();
    pj_memcpy(&s->param, param, sizeof(*param));
    s->pool = pool;
    s->base.op = &g_stream_op;
    s->rec_cb = rec_cb;
    s->play_cb = play_cb;
    s->user_data = user_data;
    s->frame_samples = param->samples_per_frame;
    // The per-channel frame count and the byte size of one 16-bit frame: 1920 samples in stereo
    // are 960 frames and 3840 bytes.
    s->frame_len = s->frame_samples / param->channel_count;
    s->frame_bytes = s->frame_samples * 2;
    // Rounded down, and at least 1: 960 frames at 48000 Hz give 20 ms, while 8 frames at 16000 Hz
    // give 0 and become 1.
    s->frame_ms = static_cast<pj_uint32_t>(static_cast<pj_uint64_t>(s->frame_len) * 1000 / param->clock_rate);
    if (s->frame_ms == 0) s->frame_ms = 1;

    bool made = true;
    if (capture) {
        s->capture_default = rec_entry->is_default;
        if (!s->capture_default) {
            // The id is copied into the stream's pool, so the stream outlives a refresh of the
            // device table.
            s->capture_id = wasapi_pool_wcsdup(pool, rec_entry->capture_endpoint_id);
            made = made && s->capture_id;
        }
        s->capture_buf = static_cast<pj_int16_t*>(pj_pool_calloc(pool, 1, s->frame_bytes));
        s->capture_event = create_event(false, false);
        made = made && s->capture_buf && s->capture_event;
    }
    if (playback) {
        s->render_default = play_entry->is_default;
        if (!s->render_default) {
            s->render_id = wasapi_pool_wcsdup(pool, play_entry->render_endpoint_id);
            made = made && s->render_id;
        }
        s->render_event = create_event(false, false);
        made = made && s->render_event;
    }
    // The locks are set up before the failure check, so wasapi_stream_free handles every stream
    // the same way; cmd_lock_ready tells it to delete them.
    initialize_critical_section(&s->cmd_lock);
    initialize_critical_section(&s->param_lock);
    s->cmd_lock_ready = 1;
    s->cmd_event = create_event(false, false);
    s->reply_event = create_event(false, false);
    s->ready_event = create_event(false, false);
    if (!made || !s->cmd_event || !s->reply_event || !s->ready_event) {
        wasapi_stream_free(s);
        return PJMEDIA_EAUD_SYSERR;
    }

    pj_status_t status = pj_thread_create(pool, "wasapi", &wasapi_audio_thread, s, 0, 0, &s->thread);
    if (status != PJ_SUCCESS) {
        s->thread = nullptr;
        wasapi_stream_free(s);
        return status;
    }
    // Blocks until the audio thread has opened the endpoints or failed to.
    wait_for_single_object(s->ready_event, INFINITE);
    if (s->open_status != PJ_SUCCESS) {
        status = s->open_status;
        // On a failed open the thread ends by itself, so the join returns, and then everything is
        // freed.
        pj_thread_join(s->thread);
        pj_thread_destroy(s->thread);
        s->thread = nullptr;
        wasapi_stream_free(s);
        return status;
    }

    // A volume asked for in the parameters is applied through set_cap once the thread runs; its
    // status is not returned to the caller.
    if ((param->flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) && playback) {
        wasapi_stream_set_cap(&s->base, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &param->output_vol);
    }
    *p_strm = &s->base;
    return PJ_SUCCESS;
}

// The order follows pjmedia_aud_dev_factory_op: init, destroy, count, info, default param, create
// stream, refresh.
pjmedia_aud_dev_factory_op g_factory_op = {
    &wasapi_factory_init,           &wasapi_factory_destroy,        &wasapi_factory_get_dev_count,
    &wasapi_factory_get_dev_info,   &wasapi_factory_default_param,  &wasapi_factory_create_stream,
    &wasapi_factory_refresh,
};

}  // namespace

extern "C" pjmedia_aud_dev_factory* pjmedia_wasapi_factory(pj_pool_factory* pf) {
    // The factory lives in its own pool. The device table is built only at init, so until then the
    // count is 0.
    pj_pool_t* pool = pj_pool_create(pf, "WASAPI base", 256, 256, nullptr);
    if (!pool) return nullptr;
    auto* wf = static_cast<wasapi_factory*>(pj_pool_zalloc(pool, sizeof(wasapi_factory)));
    if (!wf) {
        pj_pool_release(pool);
        return nullptr;
    }
    wf->base_pool = pool;
    wf->pf = pf;
    wf->base.op = &g_factory_op;
    return &wf->base;
}
