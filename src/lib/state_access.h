// How the back end takes the locks of AppState: the engine for one piece of engine work, the
// settings only long enough to copy them. Lock order: engine, then settings, never the reverse;
// no one takes the engine lock while holding the settings lock.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "state/app_state.h"

namespace quenby {

inline constexpr std::string_view kEngineUnavailable = "SIP engine is unavailable";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Runs `work` with the locked engine and answers what it answers; a poisoned engine lock (or
// an engine already taken away) answers "SIP engine is unavailable" without running it. The
// lock is released when `work` returns. `work` answers a Status or a Result.
template <class Work>
auto lock_engine(AppState& state, Work&& work) -> std::invoke_result_t<Work, sip::SipEngine&> {
    auto engine = state.engine.lock();
    if (engine.poisoned() || !*engine) return Error{std::string(kEngineUnavailable)};
    return std::forward<Work>(work)(**engine);
}

// A copy of the current settings, taken with the lock held only for the copy.
inline Result<store::Settings> copy_settings(AppState& state) {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return Error{std::string(kPoisonedLock)};
    return *settings;
}

}  // namespace quenby
