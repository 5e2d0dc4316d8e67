// Mute, do-not-disturb and auto-answer as the back end holds them in `AppState`, and the
// microphone level that mute calls for.
#pragma once

#include <string>

#include "common/result.h"
#include "state/app_state.h"

namespace quenby {

// The page-only "phone-flags" payload: {"muted":…,"dnd":…,"autoAnswer":…}.
std::string phone_flags_payload(const AppState& state);

// Gives the engine the microphone level `muted` calls for (0 while set, else the setting) and
// the speaker level of the settings. Takes the settings lock for a copy, then the engine lock:
// never call it while holding the engine lock.
Status apply_mute_level(AppState& state);

}  // namespace quenby
