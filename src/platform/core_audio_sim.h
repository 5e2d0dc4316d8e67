// The controls of the simulated Core Audio endpoints, for tests and benchmarks.
//
// An endpoint carries one signal: a render endpoint keeps the first channel of what its
// clients play (and hands it to a connected capture endpoint), and a capture endpoint
// delivers what it was fed, on every channel, then silence. Each started client has a
// clock thread that, every device period, moves one period of audio and signals the
// client's event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"

namespace quenby::platform::sim {

struct EndpointSpec {
    EDataFlow flow = eRender;
    std::u16string id;
    std::optional<std::u16string> friendly_name;  // none: the property is missing
    bool mix_format_readable = true;
    UINT32 mix_rate = 48000;  // may be 0, to try the reader's fall-back
    UINT32 mix_channels = 2;  // may be out of range, likewise
    REFERENCE_TIME default_period = 100000;  // 10 ms; 0 or less: the device reports none
    REFERENCE_TIME minimum_period = 30000;
    UINT32 capture_packet_frames = 0;  // 0: one period per packet
};

enum class Fault {
    ActivateFails,  // Activate answers E_FAIL
    RefuseFormat,   // Initialize answers AUDCLNT_E_UNSUPPORTED_FORMAT
    NoEvents,       // audio moves but the client's event is never signalled
    Frozen,         // neither audio nor events move
    NoVolume,       // no session volume service
    SilentPackets,  // capture packets are flagged silent (their bytes are not silence)
};

// Adds an active endpoint after the others of its kind; replaces one with the same id.
void add_endpoint(const EndpointSpec& spec);
// Unplugs an endpoint: it is no longer listed and every call on its clients answers
// AUDCLNT_E_DEVICE_INVALIDATED (their clocks go on signalling, as a removal is noticed).
void remove_endpoint(const std::u16string& id);
// Forgets every endpoint, default and fault; the enumerator works again.
void clear();
// The console default of a direction; without one, the first active endpoint of its kind.
void set_default(EDataFlow flow, const std::u16string& id);
void set_fault(const std::u16string& id, Fault fault, bool on);
// Makes creating the enumerator fail.
void set_enumerator_fails(bool fails);

// What the render endpoint plays is fed to the capture endpoint from then on.
void connect_loopback(const std::u16string& render_id, const std::u16string& capture_id);
// Queues mono samples for a capture endpoint.
void feed_capture(const std::u16string& id, const std::vector<std::int16_t>& samples);
// Takes what a render endpoint has played so far (first channel; at most the last minute).
std::vector<std::int16_t> take_played(const std::u16string& id);
// Sample frames that a render endpoint has played in all, and that it should have played
// but found missing (underflows), since it was added.
std::uint64_t frames_played(const std::u16string& id);
std::uint64_t frames_missed(const std::u16string& id);

// The session volume of an endpoint (0.0 to 1.0), applied to what it plays.
float volume(const std::u16string& id);
void set_volume(const std::u16string& id, float level);

// Clients of the endpoint that are started now.
int running_clients(const std::u16string& id);

}  // namespace quenby::platform::sim
