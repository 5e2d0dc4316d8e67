// Core Audio as the audio driver uses it: the device enumerator, endpoints and their
// friendly names, the shared-mode event-driven audio client, its render and capture
// clients and the session volume.
//
// On Linux the endpoints are simulated (see core_audio_sim.h): there are none until a
// test makes some, so nobody ever sees a simulated device by accident.
#pragma once

#include "platform/com.h"
#include "platform/win_types.h"

namespace quenby::platform {

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD STGM_READ = 0;

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000u;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000u;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000u;

constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresult(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresult(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult(0x88890003u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresult(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresult(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresult(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresult(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresult(0x88890009u);
constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = hresult(0x8889000Bu);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hresult(0x88890014u);
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresult(0x08890001u);

constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;
};

// Names of the endpoint properties the layer knows.
enum class PropertyKey { DeviceFriendlyName };
constexpr PropertyKey PKEY_Device_FriendlyName = PropertyKey::DeviceFriendlyName;

enum VARTYPE : std::uint16_t { VT_EMPTY = 0, VT_LPWSTR = 31 };
struct PROPVARIANT {
    VARTYPE vt = VT_EMPTY;
    WCHAR* pwszVal = nullptr;  // task memory; freed by prop_variant_clear
};
void prop_variant_init(PROPVARIANT* value);
void prop_variant_clear(PROPVARIANT* value);

class IPropertyStore : public IUnknown {
public:
    virtual HRESULT GetValue(PropertyKey key, PROPVARIANT* value) = 0;
};

class ISimpleAudioVolume : public IUnknown {
public:
    virtual HRESULT SetMasterVolume(float level, const void* event_context) = 0;
    virtual HRESULT GetMasterVolume(float* level) = 0;
};

class IAudioRenderClient : public IUnknown {
public:
    virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
    virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;
};

class IAudioCaptureClient : public IUnknown {
public:
    virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, std::uint64_t* device_position,
                              std::uint64_t* qpc_position) = 0;
    virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
    virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;
};

class IAudioClient : public IUnknown {
public:
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD stream_flags, REFERENCE_TIME buffer_duration,
                               REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                               const void* session_guid) = 0;
    virtual HRESULT GetBufferSize(UINT32* frames) = 0;
    virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
    // Task memory; the caller frees it with co_task_mem_free.
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
    virtual HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT SetEventHandle(HANDLE event) = 0;
    // The services of an initialised client, one per interface.
    virtual HRESULT GetService(IAudioRenderClient** service) = 0;
    virtual HRESULT GetService(IAudioCaptureClient** service) = 0;
    virtual HRESULT GetService(ISimpleAudioVolume** service) = 0;
};

class IMMDevice : public IUnknown {
public:
    virtual HRESULT Activate(DWORD cls_context, IAudioClient** client) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    // Task memory; the caller frees it with co_task_mem_free.
    virtual HRESULT GetId(WCHAR** id) = 0;
};

class IMMDeviceCollection : public IUnknown {
public:
    virtual HRESULT GetCount(UINT32* count) = 0;
    virtual HRESULT Item(UINT32 index, IMMDevice** device) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
public:
    virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask, IMMDeviceCollection** devices) = 0;
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
    virtual HRESULT GetDevice(const WCHAR* id, IMMDevice** device) = 0;
};

// Makes the system's device enumerator (the MMDeviceEnumerator class). The calling thread
// must have initialised COM.
HRESULT create_device_enumerator(DWORD cls_context, IMMDeviceEnumerator** enumerator);

}  // namespace quenby::platform
