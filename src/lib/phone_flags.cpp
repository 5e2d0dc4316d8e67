#include "lib/phone_flags.h"

#include "lib/state_access.h"
#include "store/json_text.h"

namespace quenby {

std::string phone_flags_payload(const AppState& state) {
    store::Json flags = store::Json::object();
    flags["muted"] = state.muted.load();
    flags["dnd"] = state.dnd.load();
    flags["autoAnswer"] = state.auto_answer.load();
    return store::write_json(flags, store::JsonStyle::Compact);
}

Status apply_mute_level(AppState& state) {
    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        // Both read under the engine lock (the settings' lock comes after it): of two changes of
        // the flag, and of a change of the flag and a save of the settings, whichever gives the
        // engine its levels last does so with what is current then.
        auto settings = copy_settings(state);
        if (!settings) return Error{settings.error()};
        engine.set_levels(state.muted.load() ? 0.0f : settings->micVolume, settings->speakerVolume);
        return {};
    });
}

}  // namespace quenby
