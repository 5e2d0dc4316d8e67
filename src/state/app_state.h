// The back end's one shared state, made once by start-up and kept by the shell until the
// process ends. Lock order: engine, then settings, never the reverse; pending_dial is never
// held together with another lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "poison_mutex.h"
#include "sip/pjsip/sip_engine.h"
#include "store/settings.h"

namespace quenby {

struct AppState {
    AppState(store::Settings initial_settings, std::optional<std::string> dial_target,
             std::unique_ptr<sip::SipEngine> sip_engine)
        : settings(std::move(initial_settings)),
          pending_dial(std::move(dial_target)),
          engine(std::move(sip_engine)) {}

    PoisonMutex<store::Settings> settings;
    PoisonMutex<std::optional<std::string>> pending_dial;
    PoisonMutex<std::unique_ptr<sip::SipEngine>> engine;
    // Set by set_mute; while set, applying settings gives the engine a microphone level of 0.
    std::atomic<bool> muted{false};
    // The do-not-disturb and auto-answer modes the engine was last given, written by set_dnd and
    // set_auto_answer once the engine took them; a page loaded again reads them with `muted`.
    std::atomic<bool> dnd{false};
    std::atomic<bool> auto_answer{false};
};

}  // namespace quenby
