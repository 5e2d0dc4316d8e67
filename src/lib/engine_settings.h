// The engine's share of the settings: presence subscriptions, network and audio. Callers hold
// the engine lock (start-up excepted, when the engine is not shared yet).
#pragma once

#include "common/result.h"
#include "sip/pjsip/sip_engine.h"
#include "store/settings.h"

namespace quenby {

// Subscribes to the presence of every saved contact when `presence` is on, else to nobody.
// A contact list that cannot be read counts as empty. Never fails.
void resync_presence(sip::SipEngine& engine, bool presence);

// ICE, then the codec order (an empty list keeps the engine's order), then the STUN server.
// The first failure is the answer and ends the steps.
Status apply_network_settings(sip::SipEngine& engine, const store::Settings& settings);

// Levels (microphone 0 while muted), ringtone, ring device, then microphone and speaker.
// The first failure is the answer and ends the steps.
Status apply_audio_settings(sip::SipEngine& engine, const store::Settings& settings, bool muted);

}  // namespace quenby
