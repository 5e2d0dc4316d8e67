// How a new Settings value takes effect, and the settings as the page sees them.
#pragma once

#include "common/result.h"
#include "lib/shell.h"
#include "state/app_state.h"
#include "store/settings.h"

namespace quenby {

// Saves the settings, makes them the current ones, then carries them to the main window's
// always-on-top, start at login, the link handlers and the engine, in that order. The first
// failure ends it and is the answer; what was done before stays. Two runs (settings_set on the
// main thread, a backup import on a worker) never interleave: the second waits for the first.
Status apply_settings(Shell& shell, AppState& state, const store::Settings& settings);

// The current settings with runAtStartup and handleLinks as the system has them right now.
Result<store::Settings> settings_for_page(AppState& state);

}  // namespace quenby
