/*
 * Pushes the stored settings into the SIP engine in a fixed order, stopping at the first engine
 * step that fails; presence subscriptions are rebuilt from the saved contacts.
 */
#include "engine_settings.h"

#include <string>
#include <vector>

#include "store/accounts.h"

namespace quenby {

void resync_presence(sip::SipEngine& engine, bool presence) {
    std::vector<std::string> numbers;
    if (presence) {
        // Each number is moved out of the freshly loaded contact list, which is dropped right
        // after.
        for (auto& contact : store::load_contacts()) numbers.push_back(std::move(contact.number));
    }
    engine.set_presence_contacts(numbers);
}

Status apply_network_settings(sip::SipEngine& engine, const store::Settings& settings) {
    engine.set_ice(settings.ice);
    if (auto status = engine.set_codecs(settings.codecs); !status) return status;
    return engine.set_stun_server(settings.stunServer);
}

Status apply_audio_settings(sip::SipEngine& engine, const store::Settings& settings, bool muted) {
    // The stored microphone volume is left as it is while muted; only the level sent to the engine
    // is zero.
    engine.set_levels(muted ? 0.0f : settings.micVolume, settings.speakerVolume);
    if (auto status = engine.set_ringtone(settings.ringtone); !status) return status;
    if (auto status = engine.set_ring_device(settings.ringDevice); !status) return status;
    return engine.set_audio_devices(settings.micDevice, settings.speakerDevice);
}

}  // namespace quenby
