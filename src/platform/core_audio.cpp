// Simulated Core Audio endpoints; see core_audio_sim.h for what a test controls.
#include "platform/core_audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/avrt.h"
#include "platform/core_audio_sim.h"
#include "platform/sync.h"

namespace quenby::platform {

namespace {

// Caps counted in seconds at the stream's rate: at 48000 Hz the played history keeps at most
// 2,880,000 samples and a loopback source 480,000, older samples being dropped first.
constexpr std::size_t kPlayedLimitSeconds = 60;
constexpr std::size_t kSourceLimitSeconds = 10;

// Shared by g_endpoints and by every device, client and volume object made from it, so those
// objects outlive a removal and see removed set instead of a vanished endpoint. faults is indexed
// by a Fault's value, with room up to SilentPackets.
struct Endpoint {
    sim::EndpointSpec spec;
    bool removed = false;
    bool faults[static_cast<int>(sim::Fault::SilentPackets) + 1] = {};
    float volume = 1.0f;
    std::deque<std::int16_t> source;  // capture: what it will deliver
    std::deque<std::int16_t> played;  // render: what it played, first channel
    std::uint64_t frames_played = 0;
    std::uint64_t frames_missed = 0;
    std::weak_ptr<Endpoint> loopback;  // render: the capture endpoint it feeds
    bool fed_by_loopback = false;      // capture: a render endpoint feeds it
    bool primed = false;               // capture: enough fed to deliver without gaps
    // Number of started clients: Start raises it and stop_clock lowers it, once per start.
    int running = 0;

    bool fault(sim::Fault f) const { return faults[static_cast<int>(f)]; }
};

// Guards the endpoint list and every endpoint's data. Taken after a client's own lock.
std::mutex g_audio;
// List order matters: GetDefaultAudioEndpoint falls back to the first live endpoint of a flow in
// this order, and add_endpoint replaces in place to keep a position.
std::vector<std::shared_ptr<Endpoint>> g_endpoints;
// Indexed directly by the flow value; set_default and GetDefaultAudioEndpoint admit only eRender
// and eCapture as an index.
std::u16string g_default[2];
bool g_enumerator_fails = false;

// Caller must hold g_audio. Returns the first endpoint with that id, or null.
std::shared_ptr<Endpoint> find_locked(const std::u16string& id) {
    for (auto& e : g_endpoints) {
        if (e->spec.id == id) return e;
    }
    return nullptr;
}

// The copy ends in a zero, so "ab" takes three WCHARs; the caller frees it with co_task_mem_free,
// or with prop_variant_clear for property values. Null when allocation fails.
WCHAR* task_copy(const std::u16string& text) {
    auto* out = static_cast<WCHAR*>(co_task_mem_alloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

class SimAudioClient;

// Volume belongs to the endpoint, not the client, so every client on it shares one level, which
// tick_render applies to played samples.
class SimVolume final : public ISimpleAudioVolume {
public:
    explicit SimVolume(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    HRESULT SetMasterVolume(float level, const void*) override {
        // Written as a negated range test so NaN is rejected as well.
        if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
        std::lock_guard lock(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        endpoint_->volume = level;
        return S_OK;
    }
    HRESULT GetMasterVolume(float* level) override {
        if (!level) return E_POINTER;
        std::lock_guard lock(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        *level = endpoint_->volume;
        return S_OK;
    }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

// A client runs Initialize, then SetEventHandle when event-driven, then Start, which spawns a
// clock thread that each period moves data between this client and its endpoint; Stop and Reset
// follow. Its own lock m_ is always taken before g_audio.
class SimAudioClient final : public IAudioClient {
public:
    explicit SimAudioClient(std::shared_ptr<Endpoint> endpoint)
        : endpoint_(std::move(endpoint)), render_(endpoint_->spec.flow == eRender) {}

    // The clock thread captures this, so it must be joined before the members go.
    ~SimAudioClient() override { stop_clock(); }

    HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                       const WAVEFORMATEX* format, const void*) override {
        std::lock_guard lock(m_);
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        if (mode != AUDCLNT_SHAREMODE_SHARED || duration < 0) return E_INVALIDARG;
        // Only 16-bit integer PCM is accepted, with exactly two bytes per channel per frame:
        // stereo needs nBlockAlign 4, whatever rate the endpoint mixes at.
        const bool pcm16 = format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16 &&
                           format->nChannels >= 1 && format->nSamplesPerSec >= 1000 &&
                           format->nSamplesPerSec <= 384000 && format->nBlockAlign == format->nChannels * 2;
        {
            std::lock_guard audio(g_audio);
            if (!pcm16 || endpoint_->fault(sim::Fault::RefuseFormat)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        format_ = *format;
        event_driven_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // Period in 100 ns units; 100000 is 10 ms, used when the endpoint reports none.
        period_ = endpoint_->spec.default_period > 0 ? endpoint_->spec.default_period : 100000;
        // At 48000 Hz and a 10 ms period this is 48000 * 100000 / 10^7 = 480 frames, and never
        // below one.
        period_frames_ = std::max<UINT32>(1, static_cast<UINT32>(format_.nSamplesPerSec * period_ / 10000000));
        packet_frames_ = endpoint_->spec.capture_packet_frames ? endpoint_->spec.capture_packet_frames : period_frames_;
        // Rounds the requested duration up to whole frames: 200000 at 48000 Hz gives 960, and a
        // duration of 1 still gives one frame.
        const auto asked = static_cast<UINT32>((static_cast<std::uint64_t>(duration) * format_.nSamplesPerSec +
                                                9999999) / 10000000);
        // Never smaller than one period or one capture packet, so a single tick always fits an
        // empty buffer.
        buffer_frames_ = std::max({asked, period_frames_, packet_frames_});
        // Both vectors are in samples, frames times channels.
        ring_.assign(static_cast<std::size_t>(buffer_frames_) * format_.nChannels, 0);
        scratch_.assign(static_cast<std::size_t>(buffer_frames_) * format_.nChannels, 0);
        initialized_ = true;
        return S_OK;
    }

    HRESULT GetBufferSize(UINT32* frames) override {
        std::lock_guard lock(m_);
        if (!frames) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = buffer_frames_;
        return S_OK;
    }

    HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
        std::lock_guard lock(m_);
        if (!latency) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *latency = period_;
        return S_OK;
    }

    HRESULT GetCurrentPadding(UINT32* frames) override {
        std::lock_guard lock(m_);
        if (!frames) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = render_ ? padding_ : queued_frames_;
        return S_OK;
    }

    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        std::lock_guard audio(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!endpoint_->spec.mix_format_readable) return E_FAIL;
        // Always reported as 32-bit float; for 2 channels at 48000 Hz nBlockAlign is 8 and
        // nAvgBytesPerSec 384000. The caller frees it with co_task_mem_free.
        auto* out = static_cast<WAVEFORMATEX*>(co_task_mem_alloc(sizeof(WAVEFORMATEX)));
        if (!out) return E_OUTOFMEMORY;
        out->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        out->nChannels = static_cast<std::uint16_t>(std::min<UINT32>(endpoint_->spec.mix_channels, 0xFFFF));
        out->nSamplesPerSec = endpoint_->spec.mix_rate;
        out->wBitsPerSample = 32;
        out->nBlockAlign = static_cast<std::uint16_t>(out->nChannels * 4);
        out->nAvgBytesPerSec = out->nSamplesPerSec * out->nBlockAlign;
        out->cbSize = 0;
        *format = out;
        return S_OK;
    }

    HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
        // Either pointer may be null, but not both; values are the endpoint's raw ones, even zero.
        if (!default_period && !minimum_period) return E_POINTER;
        std::lock_guard audio(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (default_period) *default_period = endpoint_->spec.default_period;
        if (minimum_period) *minimum_period = endpoint_->spec.minimum_period;
        return S_OK;
    }

    HRESULT Start() override {
        std::lock_guard lock(m_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        // An event-driven stream cannot start before its event handle is set.
        if (event_driven_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        started_ = true;
        stop_ = false;
        {
            std::lock_guard audio(g_audio);
            ++endpoint_->running;
        }
        // The thread is created while m_ is held, so its first lock of m_ waits until Start
        // returns.
        clock_ = std::thread([this] { run_clock(); });
        return S_OK;
    }

    // m_ is released before stop_clock because the clock thread needs m_ to see stop_ and exit;
    // holding it across the join would deadlock. Stopping a stopped client gives S_FALSE.
    HRESULT Stop() override {
        {
            std::lock_guard lock(m_);
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            if (!started_) return S_FALSE;
        }
        stop_clock();
        std::lock_guard lock(m_);
        return removed() ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }

    // Discards frames waiting to play and unread capture packets; only when stopped and with no
    // buffer handed out. A pending discontinuity mark is kept.
    HRESULT Reset() override {
        std::lock_guard lock(m_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        if (render_pending_ || capture_locked_) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
        padding_ = 0;
        read_pos_ = 0;
        packets_.clear();
        queued_frames_ = 0;
        return S_OK;
    }

    HRESULT SetEventHandle(HANDLE event) override {
        std::lock_guard lock(m_);
        if (!event) return E_INVALIDARG;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        // Not owned here; the clock thread sets it after each tick.
        event_ = event;
        return S_OK;
    }

    HRESULT GetService(IAudioRenderClient** service) override;
    HRESULT GetService(IAudioCaptureClient** service) override;
    HRESULT GetService(ISimpleAudioVolume** service) override {
        if (!service) return E_POINTER;
        *service = nullptr;
        std::lock_guard lock(m_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        std::lock_guard audio(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (endpoint_->fault(sim::Fault::NoVolume)) return E_NOINTERFACE;
        *service = new SimVolume(endpoint_);
        return S_OK;
    }

    // The render client's side.
    HRESULT render_get(UINT32 frames, BYTE** data) {
        if (!data) return E_POINTER;
        *data = nullptr;
        std::lock_guard lock(m_);
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (render_pending_) return AUDCLNT_E_OUT_OF_ORDER;
        if (frames > buffer_frames_ - padding_) return AUDCLNT_E_BUFFER_TOO_LARGE;
        render_pending_ = frames;
        *data = reinterpret_cast<BYTE*>(scratch_.data());
        return S_OK;
    }

    HRESULT render_release(UINT32 frames, DWORD flags) {
        std::lock_guard lock(m_);
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // Fewer frames than were obtained may be released, but not more.
        if (frames > render_pending_) return AUDCLNT_E_INVALID_SIZE;
        const UINT32 channels = format_.nChannels;
        for (UINT32 i = 0; i < frames; ++i) {
            // Writes go after the queued frames and wrap: with read_pos_ 900, padding_ 50 and a
            // 960-frame ring, frame 0 lands at 950 and frame 10 at 0.
            const std::size_t to = ((read_pos_ + padding_ + i) % buffer_frames_) * channels;
            for (UINT32 c = 0; c < channels; ++c) {
                ring_[to + c] = (flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0 : scratch_[i * channels + c];
            }
        }
        padding_ += frames;
        render_pending_ = 0;
        return S_OK;
    }

    // The capture client's side.
    HRESULT capture_get(BYTE** data, UINT32* frames, DWORD* flags) {
        if (!data || !frames || !flags) return E_POINTER;
        std::lock_guard lock(m_);
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (capture_locked_) return AUDCLNT_E_OUT_OF_ORDER;
        if (packets_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
        Packet& p = packets_.front();
        *data = reinterpret_cast<BYTE*>(p.samples.data());
        *frames = p.frames;
        *flags = p.flags;
        capture_locked_ = true;
        return S_OK;
    }

    HRESULT capture_release(UINT32 frames) {
        std::lock_guard lock(m_);
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!capture_locked_) return AUDCLNT_E_OUT_OF_ORDER;
        capture_locked_ = false;
        // Releasing zero frames unlocks but keeps the packet for the next read; otherwise the
        // whole packet must be released, never part of it.
        if (frames == 0) return S_OK;
        if (frames != packets_.front().frames) return AUDCLNT_E_INVALID_SIZE;
        queued_frames_ -= frames;
        packets_.pop_front();
        return S_OK;
    }

    HRESULT capture_next(UINT32* frames) {
        if (!frames) return E_POINTER;
        std::lock_guard lock(m_);
        if (removed()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = packets_.empty() ? 0 : packets_.front().frames;
        return S_OK;
    }

    // Locking accessor for the GetService overloads defined after the service classes.
    bool initialized() {
        std::lock_guard lock(m_);
        return initialized_;
    }
    bool is_render() const { return render_; }

private:
    // samples are interleaved, and a captured frame repeats one source sample across every
    // channel.
    struct Packet {
        std::vector<std::int16_t> samples;
        UINT32 frames;
        DWORD flags;
    };

    // Takes g_audio: never call it with g_audio held.
    bool removed() {
        std::lock_guard audio(g_audio);
        return endpoint_->removed;
    }

    // The thread is moved out under m_, then woken and joined with m_ released. Both Stop and the
    // destructor call this; only the first call after a Start gets past started_ and lowers
    // running.
    void stop_clock() {
        std::thread clock;
        {
            std::lock_guard lock(m_);
            if (!started_) return;
            started_ = false;
            stop_ = true;
            clock = std::move(clock_);
        }
        stop_wake_.notify_all();
        if (clock.joinable()) clock.join();
        std::lock_guard audio(g_audio);
        --endpoint_->running;
    }

    // The thread holds m_ except while waiting, so client calls happen between ticks. A removed
    // endpoint still signals so a waiter wakes and meets AUDCLNT_E_DEVICE_INVALIDATED; Frozen
    // neither ticks nor signals; NoEvents ticks silently.
    void run_clock() {
        using clock = std::chrono::steady_clock;
        raise_to_audio_scheduling();
        // REFERENCE_TIME units are 100 ns, so 100000 becomes 10 ms.
        const auto period = std::chrono::nanoseconds(period_ * 100);
        auto next = clock::now() + period;
        std::unique_lock lock(m_);
        while (!stop_) {
            // Returns true only when stop_ is set, waking early for Stop.
            if (stop_wake_.wait_until(lock, next, [this] { return stop_; })) break;
            bool signal = false;
            {
                std::lock_guard audio(g_audio);
                if (endpoint_->removed) {
                    signal = true;
                } else if (!endpoint_->fault(sim::Fault::Frozen)) {
                    if (render_) {
                        tick_render();
                    } else {
                        tick_capture();
                    }
                    signal = !endpoint_->fault(sim::Fault::NoEvents);
                }
            }
            if (signal && event_) set_event(event_);
            // Deadlines advance from the schedule, not from now, so ticks do not drift.
            next += period;
            const auto now = clock::now();
            // With a 10 ms period, a 150 ms stall restarts the schedule from now instead of
            // running a burst of catch-up ticks.
            if (now - next > 10 * period) next = now + period;  // held up for long: start over
        }
    }

    // With m_ and g_audio held.
    void tick_render() {
        const UINT32 n = std::min(padding_, period_frames_);
        const std::size_t rate = format_.nSamplesPerSec;
        auto feed = endpoint_->loopback.lock();
        for (UINT32 i = 0; i < n; ++i) {
            const std::size_t at = ((read_pos_ + i) % buffer_frames_) * format_.nChannels;
            const auto sample = static_cast<std::int16_t>(static_cast<float>(ring_[at]) * endpoint_->volume);
            endpoint_->played.push_back(sample);
            // A loopback capture endpoint receives the same samples unless it has been removed.
            if (feed && !feed->removed) feed->source.push_back(sample);
        }
        while (endpoint_->played.size() > kPlayedLimitSeconds * rate) endpoint_->played.pop_front();
        if (feed) {
            while (feed->source.size() > kSourceLimitSeconds * rate) feed->source.pop_front();
        }
        read_pos_ = (read_pos_ + n) % buffer_frames_;
        padding_ -= n;
        endpoint_->frames_played += n;
        endpoint_->frames_missed += period_frames_ - n;
    }

    // Each tick queues one packet of packet_frames_. If it would not fit, e.g. 960 queued in a
    // 960-frame buffer, the packet's source samples are consumed anyway and the next packet
    // carries a discontinuity.
    void tick_capture() {
        const UINT32 n = packet_frames_;
        if (queued_frames_ + n > buffer_frames_) {
            // Nobody read in time: the packet is lost and the next one says so.
            discontinuity_ = true;
            const std::size_t drop = std::min<std::size_t>(n, endpoint_->source.size());
            endpoint_->source.erase(endpoint_->source.begin(), endpoint_->source.begin() + static_cast<long>(drop));
            return;
        }
        const UINT32 channels = format_.nChannels;
        Packet p{std::vector<std::int16_t>(static_cast<std::size_t>(n) * channels, 0), n, 0};
        if (endpoint_->fault(sim::Fault::SilentPackets)) {
            // The samples are non-zero, so only the SILENT flag marks the packet as silence.
            std::fill(p.samples.begin(), p.samples.end(), 0x5555);
            p.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        } else {
            // Audio fed by another clock waits for two packets of slack, so that the two
            // clocks' phases never cut gaps into it.
            auto& source = endpoint_->source;
            // Hysteresis: with n 480 a loopback-fed endpoint first waits for 960 samples, then
            // stays primed until its source runs empty. Frames not filled, unprimed or short of
            // source, stay zero.
            if (!endpoint_->fed_by_loopback || source.size() >= 2 * static_cast<std::size_t>(n)) {
                endpoint_->primed = true;
            } else if (source.empty()) {
                endpoint_->primed = false;
            }
            for (UINT32 i = 0; i < n && endpoint_->primed && !source.empty(); ++i) {
                const std::int16_t s = endpoint_->source.front();
                endpoint_->source.pop_front();
                for (UINT32 c = 0; c < channels; ++c) p.samples[i * channels + c] = s;
            }
        }
        // Only the first packet after a drop carries the flag.
        if (discontinuity_) p.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        discontinuity_ = false;
        packets_.push_back(std::move(p));
        queued_frames_ += n;
    }

    std::shared_ptr<Endpoint> endpoint_;
    const bool render_;
    std::mutex m_;
    bool initialized_ = false;
    bool event_driven_ = false;
    WAVEFORMATEX format_{};
    REFERENCE_TIME period_ = 100000;
    UINT32 period_frames_ = 0;
    UINT32 packet_frames_ = 0;
    UINT32 buffer_frames_ = 0;
    HANDLE event_ = nullptr;
    bool started_ = false;
    bool stop_ = false;
    std::condition_variable stop_wake_;
    std::thread clock_;
    // Render: a ring of buffer_frames_ frames, padding_ of them queued from read_pos_.
    std::vector<std::int16_t> ring_;
    // Staging area for render GetBuffer, big enough for the whole buffer.
    std::vector<std::int16_t> scratch_;
    UINT32 read_pos_ = 0;
    UINT32 padding_ = 0;
    // Frames granted by render GetBuffer and not yet released; zero means none outstanding.
    UINT32 render_pending_ = 0;
    // Capture: packets waiting to be read.
    std::deque<Packet> packets_;
    // Sum of the frames in packets_, checked against buffer_frames_ by tick_capture.
    UINT32 queued_frames_ = 0;
    bool capture_locked_ = false;
    bool discontinuity_ = false;
};

// Holds a reference on the client, so the client and its clock live as long as this service.
class SimRenderClient final : public IAudioRenderClient {
public:
    explicit SimRenderClient(SimAudioClient* client) : client_(client) { client_->AddRef(); }
    ~SimRenderClient() override { client_->Release(); }
    HRESULT GetBuffer(UINT32 frames, BYTE** data) override { return client_->render_get(frames, data); }
    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override { return client_->render_release(frames, flags); }

private:
    SimAudioClient* client_;
};

class SimCaptureClient final : public IAudioCaptureClient {
public:
    explicit SimCaptureClient(SimAudioClient* client) : client_(client) { client_->AddRef(); }
    ~SimCaptureClient() override { client_->Release(); }
    HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, std::uint64_t* device_position,
                      std::uint64_t* qpc_position) override {
        // Positions are always reported as zero.
        if (device_position) *device_position = 0;
        if (qpc_position) *qpc_position = 0;
        return client_->capture_get(data, frames, flags);
    }
    HRESULT ReleaseBuffer(UINT32 frames) override { return client_->capture_release(frames); }
    HRESULT GetNextPacketSize(UINT32* frames) override { return client_->capture_next(frames); }

private:
    SimAudioClient* client_;
};

// Each call makes a new service object whose single reference goes to the caller.
HRESULT SimAudioClient::GetService(IAudioRenderClient** service) {
    if (!service) return E_POINTER;
    *service = nullptr;
    if (!initialized()) return AUDCLNT_E_NOT_INITIALIZED;
    if (!render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = new SimRenderClient(this);
    return S_OK;
}

HRESULT SimAudioClient::GetService(IAudioCaptureClient** service) {
    if (!service) return E_POINTER;
    *service = nullptr;
    if (!initialized()) return AUDCLNT_E_NOT_INITIALIZED;
    if (render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = new SimCaptureClient(this);
    return S_OK;
}

// Keeps a copy of the name taken when the store was opened. Any other key, or no name, returns
// S_OK with an empty value.
class SimPropertyStore final : public IPropertyStore {
public:
    explicit SimPropertyStore(std::optional<std::u16string> name) : name_(std::move(name)) {}
    HRESULT GetValue(PropertyKey key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        prop_variant_init(value);
        if (key != PKEY_Device_FriendlyName || !name_) return S_OK;  // an absent property is empty
        value->pwszVal = task_copy(*name_);
        if (!value->pwszVal) return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }

private:
    std::optional<std::u16string> name_;
};

class SimDevice final : public IMMDevice {
public:
    explicit SimDevice(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    // Each activation makes a separate client on the same endpoint.
    HRESULT Activate(DWORD, IAudioClient** client) override {
        if (!client) return E_POINTER;
        *client = nullptr;
        std::lock_guard audio(g_audio);
        if (endpoint_->removed) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (endpoint_->fault(sim::Fault::ActivateFails)) return E_FAIL;
        *client = new SimAudioClient(endpoint_);
        return S_OK;
    }
    HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        if (access != STGM_READ) return E_INVALIDARG;
        std::lock_guard audio(g_audio);
        *store = new SimPropertyStore(endpoint_->spec.friendly_name);
        return S_OK;
    }
    HRESULT GetId(WCHAR** id) override {
        if (!id) return E_POINTER;
        *id = task_copy(endpoint_->spec.id);
        return *id ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

// A snapshot of the endpoints at enumeration time; Item makes a new device object on each call.
class SimCollection final : public IMMDeviceCollection {
public:
    explicit SimCollection(std::vector<std::shared_ptr<Endpoint>> items) : items_(std::move(items)) {}
    HRESULT GetCount(UINT32* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT32>(items_.size());
        return S_OK;
    }
    HRESULT Item(UINT32 index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (index >= items_.size()) return E_INVALIDARG;
        *device = new SimDevice(items_[index]);
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<Endpoint>> items_;
};

class SimEnumerator final : public IMMDeviceEnumerator {
public:
    HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
        std::vector<std::shared_ptr<Endpoint>> items;
        // Only the active-state bit yields endpoints; any other mask gives an empty collection,
        // not an error.
        if (state_mask & DEVICE_STATE_ACTIVE) {
            std::lock_guard audio(g_audio);
            for (auto& e : g_endpoints) {
                if (!e->removed && (flow == eAll || e->spec.flow == flow)) items.push_back(e);
            }
        }
        *devices = new SimCollection(std::move(items));
        return S_OK;
    }
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (flow != eRender && flow != eCapture) return E_INVALIDARG;
        std::lock_guard audio(g_audio);
        std::shared_ptr<Endpoint> chosen = find_locked(g_default[flow]);
        // An unset, removed or wrong-flow default falls back to the first live endpoint of that
        // flow in list order.
        if (!chosen || chosen->removed || chosen->spec.flow != flow) {
            chosen = nullptr;
            for (auto& e : g_endpoints) {
                if (!e->removed && e->spec.flow == flow) {
                    chosen = e;
                    break;
                }
            }
        }
        if (!chosen) return E_NOTFOUND;
        *device = new SimDevice(chosen);
        return S_OK;
    }
    HRESULT GetDevice(const WCHAR* id, IMMDevice** device) override {
        if (!id || !device) return E_POINTER;
        *device = nullptr;
        std::lock_guard audio(g_audio);
        auto e = find_locked(std::u16string(id));
        if (!e || e->removed) return E_NOTFOUND;
        *device = new SimDevice(e);
        return S_OK;
    }
};

}  // namespace

void prop_variant_init(PROPVARIANT* value) {
    value->vt = VT_EMPTY;
    value->pwszVal = nullptr;
}

// Only a VT_LPWSTR value owns memory; a null pointer is ignored.
void prop_variant_clear(PROPVARIANT* value) {
    if (!value) return;
    if (value->vt == VT_LPWSTR) co_task_mem_free(value->pwszVal);
    prop_variant_init(value);
}

HRESULT create_device_enumerator(DWORD, IMMDeviceEnumerator** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    // The calling thread must have initialised COM.
    if (!com_initialized()) return CO_E_NOTINITIALIZED;
    {
        std::lock_guard audio(g_audio);
        if (g_enumerator_fails) return REGDB_E_CLASSNOTREG;
    }
    *enumerator = new SimEnumerator;
    return S_OK;
}

namespace sim {

// An existing id is replaced in place: the old endpoint is marked removed, so clients made from it
// fail with AUDCLNT_E_DEVICE_INVALIDATED, and the list position is kept.
void add_endpoint(const EndpointSpec& spec) {
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->spec = spec;
    std::lock_guard audio(g_audio);
    for (auto& e : g_endpoints) {
        if (e->spec.id == spec.id) {
            e->removed = true;
            e = endpoint;
            return;
        }
    }
    g_endpoints.push_back(endpoint);
}

void remove_endpoint(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    for (auto it = g_endpoints.begin(); it != g_endpoints.end(); ++it) {
        if ((*it)->spec.id == id) {
            (*it)->removed = true;
            g_endpoints.erase(it);
            return;
        }
    }
}

// Every listed endpoint is marked removed, so live objects see invalidation rather than losing
// their endpoint.
void clear() {
    std::lock_guard audio(g_audio);
    for (auto& e : g_endpoints) e->removed = true;
    g_endpoints.clear();
    g_default[0].clear();
    g_default[1].clear();
    g_enumerator_fails = false;
}

void set_default(EDataFlow flow, const std::u16string& id) {
    if (flow != eRender && flow != eCapture) return;
    std::lock_guard audio(g_audio);
    g_default[flow] = id;
}

void set_fault(const std::u16string& id, Fault fault, bool on) {
    std::lock_guard audio(g_audio);
    if (auto e = find_locked(id)) e->faults[static_cast<int>(fault)] = on;
}

void set_enumerator_fails(bool fails) {
    std::lock_guard audio(g_audio);
    g_enumerator_fails = fails;
}

// The render side holds only a weak pointer, so it does not keep the capture endpoint alive; once
// that endpoint is removed or gone, feeding stops.
void connect_loopback(const std::u16string& render_id, const std::u16string& capture_id) {
    std::lock_guard audio(g_audio);
    auto render = find_locked(render_id);
    auto capture = find_locked(capture_id);
    if (!render || !capture) return;
    render->loopback = capture;
    capture->fed_by_loopback = true;
}

void feed_capture(const std::u16string& id, const std::vector<std::int16_t>& samples) {
    std::lock_guard audio(g_audio);
    // Samples are mono and are appended after any not yet delivered.
    if (auto e = find_locked(id)) e->source.insert(e->source.end(), samples.begin(), samples.end());
}

// Drains the history, so each sample is returned once.
std::vector<std::int16_t> take_played(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    auto e = find_locked(id);
    if (!e) return {};
    std::vector<std::int16_t> out(e->played.begin(), e->played.end());
    e->played.clear();
    return out;
}

std::uint64_t frames_played(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    auto e = find_locked(id);
    return e ? e->frames_played : 0;
}

std::uint64_t frames_missed(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    auto e = find_locked(id);
    return e ? e->frames_missed : 0;
}

float volume(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    auto e = find_locked(id);
    return e ? e->volume : 0.0f;
}

// Unlike SetMasterVolume, the level is not range-checked here.
void set_volume(const std::u16string& id, float level) {
    std::lock_guard audio(g_audio);
    if (auto e = find_locked(id)) e->volume = level;
}

int running_clients(const std::u16string& id) {
    std::lock_guard audio(g_audio);
    auto e = find_locked(id);
    return e ? e->running : 0;
}

}  // namespace sim

}  // namespace quenby::platform
